#pragma once
// The installation of a verified update package: each stage written to the install receipt, the
// application log and the status before its work; the checks that leave everything running; the
// services stopped in the shutdown's own steps; the package handed to its installer, after which the
// process ends. A failure is recorded in the status, the log and the receipt, and is the error the
// install command answers.
//
// Stages, in order: "preflight", "stopping", "services", "replacing", "restarting". The status lock
// is held for short groups of assignments only, so the page reads the status all the while.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/installer_launch.h"
#include "platform/mounted_disks.h"
#include "update/release.h"
#include "util/result.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kInstallPackageGoneText = "安装包已失效，请重新下载";
inline constexpr std::string_view kInstallPackageTakenText = "安装包已失效";
inline constexpr std::string_view kInstallInterruptedText = "安装任务意外中断；请核对日志与保留的备份";

// What an installation reaches of the host; each unset one is the system's.
struct UpdateInstallOptions {
  std::shared_ptr<platform::InstallerLauncher> launcher = nullptr;
  std::function<Result<std::vector<platform::MountedDisk>>()> mounted_disks = nullptr;
  // Ends the process once the installer runs. The system's writes what the application log still
  // holds and exits with code 0 at once, running no shutdown: the services are stopped already.
  std::function<void()> end_process = nullptr;
};

// The install body: the package the status offers as `requested`, installed with the build's
// installer kind and updater target. Returns only when the installation failed, or when the
// process end it asked for did not come (then after writing the stage "restarting").
[[nodiscard]] Result<void> run_update_install(Application& app, const update::UpdateCandidate& requested,
                                              std::string_view installer_kind, std::string_view target);

// Stops what holds the network, in this order: the Codex route, the stability loop, the system
// proxy, the core, the policy generation, the traffic monitor; then `state.json` says the session
// ended cleanly. The first error ends the stops.
[[nodiscard]] Result<void> stop_services_for_update(Application& app);

}  // namespace brimvale::app
