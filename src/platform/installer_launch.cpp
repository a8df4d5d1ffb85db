#include "platform/installer_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/child_environment.h"
#include "platform/detached_spawn.h"
#include "platform/fd_write.h"
#include "platform/mounted_disks.h"
#include "platform/string_pointers.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace brimvale::platform {
namespace {

Unexpected system_failure(int code) { return fail(AppError::platform(SystemError{code}.text())); }

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_installer_folder_name(std::string_view name) {
  return name.size() == kInstallerFolderPrefix.size() + kInstallerFolderRandomLength &&
         name.starts_with(kInstallerFolderPrefix);
}

// The lock of a folder just made, taken before anything is written into it and kept by the installer
// for its whole life. The file gets its name only once it is locked, so a sweep never finds it free
// while the launch runs. The descriptor lies above the ones the installer is given, so that placing
// it is a copy.
Result<UniqueFd> lock_installer_folder(const std::filesystem::path& folder) {
  const auto unnamed = folder / (std::string(kInstallerLockFile) + ".new");
  UniqueFd created(::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created.valid()) return system_failure(errno);
  if (::flock(created.get(), LOCK_EX | LOCK_NB) != 0) return system_failure(errno);
  if (::rename(unnamed.c_str(), (folder / kInstallerLockFile).c_str()) != 0) return system_failure(errno);
  UniqueFd placed(::fcntl(created.get(), F_DUPFD_CLOEXEC, DetachedSpawn::kInheritedDescriptor + 1));
  if (!placed.valid()) return system_failure(errno);
  return placed;
}

// Writes all of `bytes` to a new file (never an existing one, never through a link), synced and closed.
Result<void> write_installer(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.get() < 0) return system_failure(errno);
  if (!write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()})) return system_failure(errno);
  // The umask may have taken bits away; the installer must be executable by us alone.
  if (::fchmod(fd.get(), 0700) != 0 || ::fsync(fd.get()) != 0) return system_failure(errno);
  // Closed before the start: a file still open for writing cannot be executed.
  if (::close(fd.release()) != 0) return system_failure(errno);
  return {};
}

class SystemInstallerLauncher final : public InstallerLauncher {
 public:
  explicit SystemInstallerLauncher(std::filesystem::path root) : root_(std::move(root)) {}

  Result<StartedInstaller> launch(const InstallerHandOff& hand_off) override {
    if (!plain_file_name(hand_off.file_name)) {
      return fail(AppError::invalid_input(fmt::format("安装包文件名无效：{}", hand_off.file_name)));
    }
    for (const auto& argument : hand_off.arguments) {
      if (argument.find('\0') != std::string::npos) return fail(AppError::invalid_input("安装参数包含 NUL 字符"));
    }
    std::string pattern = (root_.empty() ? temporary_folder() : root_) /
                          fmt::format("{}{}", kInstallerFolderPrefix, std::string(kInstallerFolderRandomLength, 'X'));
    if (::mkdtemp(pattern.data()) == nullptr) return system_failure(errno);
    StartedInstaller started{.folder = pattern, .path = std::filesystem::path(pattern) / hand_off.file_name};
    // A folder left behind by a failed start holds nothing anyone could run.
    const auto discard = [&started] {
      std::error_code ignored;
      std::filesystem::remove_all(started.folder, ignored);
    };
    auto lock = lock_installer_folder(started.folder);
    if (!lock) {
      discard();
      return fail(std::move(lock).error());
    }
    if (auto written = write_installer(started.path, hand_off.package); !written) {
      discard();
      return fail(std::move(written).error());
    }

    std::vector<std::string> argv_text;
    argv_text.reserve(hand_off.arguments.size() + 1);
    argv_text.push_back(started.path.string());
    argv_text.insert(argv_text.end(), hand_off.arguments.begin(), hand_off.arguments.end());
    auto argv = pointers_to(argv_text);
    // The installer runs in the user's environment, without what the application set for itself.
    std::vector<std::string> environment_text = children_environment();
    auto environment = pointers_to(environment_text);

    DetachedSpawn setup;
    pid_t pid = 0;
    int error = setup.prepare(std::nullopt, lock->get());
    if (error == 0) {
      error = posix_spawn(&pid, started.path.c_str(), setup.actions(), setup.attributes(), argv.data(), environment.data());
    }
    if (error != 0) {
      discard();
      return system_failure(error);
    }
    started.pid = pid;
    return started;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::vector<std::string> installer_arguments(const std::filesystem::path& running_executable, int wait_pid) {
  return {fmt::format("--install-mode={}", kInstallMode), fmt::format("--update-of={}", running_executable.string()),
          fmt::format("--wait-pid={}", wait_pid)};
}

std::size_t remove_abandoned_installer_folders(const std::filesystem::path& temporary_root) {
  UniqueFd root(::open(temporary_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(temporary_root, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_installer_folder_name(name)) continue;
    // Only a folder of ours, reached without following a link, whose installer no longer holds it.
    UniqueFd folder(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    const std::string lock_name(kInstallerLockFile);
    UniqueFd lock(::openat(folder.get(), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The temporary folder is sticky: nobody else can put a link in the place of our folder, and
    // remove_all takes the links inside it away without following them.
    if (std::filesystem::remove_all(temporary_root / name, error) > 0 && !error) ++removed;
  }
  return removed;
}

std::string installer_start_failure(std::string_view reason) {
  return fmt::format("安装启动失败：{}", reason);
}

std::unique_ptr<InstallerLauncher> make_installer_launcher(std::filesystem::path temporary_root) {
  return std::make_unique<SystemInstallerLauncher>(std::move(temporary_root));
}

}  // namespace brimvale::platform
