#pragma once
// Hands a verified update package to its installer: the bytes become an executable file in a
// private folder of their own, and the installer starts detached from us, in a session of its own,
// with nothing of ours open but /dev/null on its standard streams. The caller ends the process once
// the installer has started; the installer waits for our pid to end before it starts the
// application again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace brimvale::platform {

inline constexpr std::string_view kInstallMode = "passive";

// The installer's private folder in the temporary folder: the prefix and mkdtemp's six characters.
// It holds kInstallerLockFile, locked (flock) from before the package is written for as long as the
// launch or the installer, which inherits the lock, runs.
inline constexpr std::string_view kInstallerFolderPrefix = "brimvale-update-";
inline constexpr std::size_t kInstallerFolderRandomLength = 6;
inline constexpr std::string_view kInstallerLockFile = ".installer-lock";

struct InstallerHandOff {
  std::string file_name;                   // the package's own file name, without folders
  std::span<const std::uint8_t> package;  // the verified bytes, written as they are
  std::vector<std::string> arguments;      // after the installer's own path
};

struct StartedInstaller {
  std::filesystem::path folder;  // the private folder the installer runs from
  std::filesystem::path path;
  int pid = 0;
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Writes the installer and starts it; on failure the error's text is the system's reason.
  [[nodiscard]] virtual Result<StartedInstaller> launch(const InstallerHandOff& hand_off) = 0;
};

// The installer's arguments: the install mode, the installation it updates and the pid to wait for.
[[nodiscard]] std::vector<std::string> installer_arguments(const std::filesystem::path& running_executable,
                                                           int wait_pid);

// Removes from `temporary_root` the installer folders of the current user whose lock is free (their
// launch was cut off, or their installer has ended), following no link; returns how many. A folder
// without its lock file, or one that cannot be looked at, stays.
std::size_t remove_abandoned_installer_folders(const std::filesystem::path& temporary_root);

// "安装启动失败：{reason}": the update error of a launcher failure.
[[nodiscard]] std::string installer_start_failure(std::string_view reason);
// What the installer step appends to the display text of any of its errors.
inline constexpr std::string_view kInstallerStepFailureSuffix =
    "。升级状态恢复步骤已完成；代理保持停止，请重新打开应用后核对状态。";

// The system's launcher. `temporary_root` empty: temporary_folder().
[[nodiscard]] std::unique_ptr<InstallerLauncher> make_installer_launcher(std::filesystem::path temporary_root = {});

}  // namespace brimvale::platform
