/*
 * Installs a package that was downloaded earlier and gives way to its installer.
 * run_update_install runs install_steps, turns an exception into an error and passes whatever
 * failed to record_install_failure. The checks come first, while everything still works; only
 * after them is the package taken out of the manager's slot, the services stopped and the
 * installer started. The stage kept in the status ties the steps to the failure record, which
 * reads it to decide whether the same package may be installed again without a new download.
 */
#include "app/app_update_install.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "app/application.h"
#include "app/entry.h"
#include "app/shutdown.h"
#include "core/runtime.h"
#include "records/command_error.h"
#include "storage/app_log.h"
#include "text/redaction.h"
#include "update/app_update.h"
#include "update/install_preflight.h"
#include "update/receipt.h"
#include "util/app_identity.h"

namespace brimvale::app {

namespace {

constexpr std::string_view kFallbackInstallerName = "brimvale-update-installer";
// What the application log may still take to reach its file before the process ends.
constexpr std::chrono::milliseconds kEndLogFlush{500};

AppError update_error(std::string_view text) { return AppError::update(std::string(text)); }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The package's own file name: the last part of its address's path.
std::string installer_file_name(std::string_view url) {
  // Cuts the query and fragment first, so a path ending in /v2/app.run?x=1 gives "app.run". A path
  // that ends in a slash, a last part of "." or "..", or an address without a scheme gives the
  // fallback name, so the result is never empty or a directory reference.
  url = url.substr(0, url.find_first_of("?#"));
  const std::string_view name = url.substr(url.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || url.find("://") == std::string_view::npos)
    return std::string(kFallbackInstallerName);
  return std::string(name);
}

// std::_Exit runs no destructors and no exit handlers, so the log has to be flushed first. The
// flush is given 500 ms, and its result does not stop the exit.
[[noreturn]] void end_process_for_installer() {
  (void)storage::flush_app_log(kEndLogFlush);
  std::_Exit(kExitNormal);
}

// The stage written to the receipt, then logged.
Result<void> write_update_receipt_logged(Application& app, std::string_view version, std::string_view stage) {
  const auto data_dir = TRY(app.data_folder());
  TRY(update::record_update_install_stage(app.platform().fs, data_dir, version, stage));
  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::App,
                          fmt::format("软件更新 v{}：{}", version, update::update_stage_label(stage)));
  return {};
}

Result<void> set_status_stage(update::AppUpdateManager& manager, std::string_view stage) {
  auto state = TRY(update::lock_app_update_state(manager));
  state->status.stage = std::string(stage);
  return {};
}

// Receipt first, status second: if writing "stopping" to the receipt fails, the status still says
// "preflight" and the package is still in its slot, so record_install_failure offers a retry.
Result<void> enter_install_stage(Application& app, std::string_view version, std::string_view stage) {
  TRY(write_update_receipt_logged(app, version, stage));
  return set_status_stage(app.app_update(), stage);
}

// Under the status lock: the held package is still the requested one, newer than this build and
// intact. A package that fails is dropped.
Result<void> check_ready_package(update::AppUpdateManager& manager, const update::UpdateCandidate& requested,
                                 std::string_view installer_kind, std::string_view target) {
  auto state = TRY(update::lock_app_update_state(manager));
  if (!state->verified_package) return fail(update_error(kInstallPackageGoneText));
  const update::VerifiedPackage& held = *state->verified_package;
  auto checked = update::recheck_verified_package(held.candidate, requested, as_text(held.bytes), kAppVersion,
                                                  target, installer_kind);
  if (!checked) {
    // With the slot empty, record_install_failure finds no package and offers no retry. The
    // reference held points into the slot and must not be used from here on.
    state->verified_package.reset();
    return fail(std::move(checked).error());
  }
  return {};
}

Result<void> check_disk_room(Application& app, std::uint64_t package_size) {
  const auto data_dir = TRY(app.data_folder());
  update::InstallDiskHost host{
      .running_executable = [&app] { return app.platform().executable.running_executable(); },
  };
  if (const auto& disks = app.update_install_options().mounted_disks) host.mounted_disks = disks;
  return update::check_install_disk_space(host, data_dir, package_size);
}

// Empties the slot; its bytes go on with the installation, its candidate is dropped.
Result<std::vector<std::uint8_t>> take_package(update::AppUpdateManager& manager) {
  auto state = TRY(update::lock_app_update_state(manager));
  // Looked at again because the lock was free since check_ready_package. Once the slot is emptied
  // below, a second installation cannot take the same package.
  if (!state->verified_package) return fail(update_error(kInstallPackageTakenText));
  std::vector<std::uint8_t> bytes = std::move(state->verified_package->bytes);
  state->verified_package.reset();
  return bytes;
}

// Writes the installer and starts it, then ends the process.
Result<void> launch_update_installer(Application& app, const update::UpdateCandidate& requested,
                                     const std::vector<std::uint8_t>& bytes) {
  const UpdateInstallOptions& options = app.update_install_options();
  const auto executable = TRY(app.platform().executable.running_executable());
  std::shared_ptr<platform::InstallerLauncher> launcher = options.launcher;
  if (!launcher) launcher = platform::make_installer_launcher();
  const platform::InstallerHandOff hand_off{
      .file_name = installer_file_name(requested.download_url),
      .package = bytes,
      .arguments = platform::installer_arguments(executable, static_cast<int>(::getpid())),
  };
  auto started = launcher->launch(hand_off);
  if (!started) return fail(update_error(platform::installer_start_failure(started.error().text)));
  // The system's way out does not return, so the success below is reached only when a given
  // end_process comes back.
  if (options.end_process) {
    options.end_process();
  } else {
    end_process_for_installer();
  }
  return {};
}

// Whatever fails here fails with the services stopped already: the text says so.
Result<void> start_installer_step(Application& app, std::string_view version, const update::UpdateCandidate& requested,
                                  const std::vector<std::uint8_t>& bytes) {
  // The lambda catches the early returns of TRY, so a failure in any of the three steps gets the
  // suffix before it leaves.
  auto started = [&]() -> Result<void> {
    TRY(write_update_receipt_logged(app, version, "replacing"));
    TRY(set_status_stage(app.app_update(), "replacing"));
    return launch_update_installer(app, requested, bytes);
  }();
  if (started) return {};
  const AppError& error = started.error();
  // An update error's own text: its display text would name the kind a second time.
  const std::string said = error.kind == AppError::Kind::Update ? error.text : error_display_text(error);
  return fail(update_error(said + std::string(platform::kInstallerStepFailureSuffix)));
}

Result<void> install_steps(Application& app, std::string_view version, const update::UpdateCandidate& requested,
                           std::string_view installer_kind, std::string_view target) {
  update::AppUpdateManager& manager = app.app_update();
  TRY(enter_install_stage(app, version, "preflight"));
  TRY(check_ready_package(manager, requested, installer_kind, target));
  TRY(check_disk_room(app, requested.digest.size));
  // No service has been stopped up to here. Once this stage is in the status, a failure counts as
  // past the checks: no retry is offered, and the receipt's failure entry is written with its last
  // argument true.
  TRY(enter_install_stage(app, version, "stopping"));
  const std::vector<std::uint8_t> bytes = TRY(take_package(manager));
  TRY(stop_services_for_update(app));
  // Written only after the services have stopped, so a failed stop is recorded under "stopping".
  TRY(enter_install_stage(app, version, "services"));
  TRY(start_installer_step(app, version, requested, bytes));
  return enter_install_stage(app, version, "restarting");
}

// The failure in the status, the log and the receipt; the error the installation ends with.
AppError record_install_failure(Application& app, std::string_view version, AppError error) {
  const std::string display = error_display_text(error);
  std::string stage;
  bool retry = false;
  {
    auto state = update::lock_app_update_state(app.app_update());
    if (!state) return std::move(state).error();
    AppUpdateStatus& status = (*state)->status;
    // Decided from the stage the installation had reached. Too little disk space at "preflight",
    // with the package still held, gives a retry; a package dropped by the recheck, or a failure
    // at "replacing", gives none.
    retry = (*state)->verified_package.has_value() && status.stage == "preflight";
    status.phase = "failed";
    status.retry_install = retry;
    status.error = redact_app_log_text(display);
    stage = status.stage;
  }
  storage::append_app_log(storage::AppLogLevel::Error, storage::AppLogSource::App,
                          fmt::format("软件更新 v{} 失败 [{}，可重试安装={}]：{}", version, stage, retry, display));
  // A receipt that cannot be written is only logged as a warning; the caller still gets the
  // installation's own error.
  const auto recorded = [&]() -> Result<void> {
    const auto data_dir = TRY(app.data_folder());
    return update::record_update_install_failure(app.platform().fs, data_dir, version, stage, display,
                                                 stage != "preflight");
  }();
  if (!recorded) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App,
                            fmt::format("更新失败记录写入未完成：{}", error_display_text(recorded.error())));
  }
  return error;
}

// An unset step counts as done. The two overloads are told apart by the exact std::function type;
// a bare lambda returning a Result would fit both and not compile.
Result<void> run_step(const std::function<Result<void>()>& step) {
  if (!step) return {};
  return step();
}

void run_step(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

Result<void> stop_services_for_update(Application& app) {
  // Kept as a local so the two references below stay valid through all the stops.
  const ShutdownWiring wiring = app.shutdown_wiring();
  const SubsystemCleanup& subsystems = wiring.subsystems;
  const FinalCleanup& final_steps = wiring.final_steps;
  TRY(run_step(subsystems.release_codex_route));
  run_step(subsystems.stop_stability_loop);
  TRY(run_step(final_steps.restore_system_proxy));
  // The whole stop, unlike the shutdown's: the connection feedback starts over and node tests end.
  TRY(core::stop_core_process(app.core_runtime(), app.core_services()));
  TRY(run_step(subsystems.cancel_openai_policy_generation));
  run_step(subsystems.stop_traffic_monitor);
  if (!final_steps.store_shutdown_state) return {};
  return final_steps.store_shutdown_state(true);
}

Result<void> run_update_install(Application& app, const update::UpdateCandidate& requested,
                                std::string_view installer_kind, std::string_view target) {
  const std::string& version = requested.answer.version;
  Result<void> installed = [&]() -> Result<void> {
    // An exception becomes an ordinary error here, so it reaches record_install_failure like any
    // other failed step.
    try {
      return install_steps(app, version, requested, installer_kind, target);
    } catch (const std::exception&) {
      return fail(update_error(kInstallInterruptedText));
    }
  }();
  if (installed) return {};
  return fail(record_install_failure(app, version, std::move(installed).error()));
}

}  // namespace brimvale::app
