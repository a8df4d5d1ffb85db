/*
 * Answers the commands about the TUN helper and the preflight for TUN mode. The status is read
 * first and then completed with the core's runtime fields on the blocking pool. Install, repair
 * and uninstall share one path that takes the manual-operation lease, looks at the current state
 * and ends in an error reply whichever way it goes. The preflight holds a lease of the same kind
 * while it runs and answers null when it passes.
 */
#include "app/commands/tun_helper.h"

#include <string>
#include <utility>

#include "app/application.h"
#include "app/blocking_steps.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/session_resume.h"
#include "app/tun_mode.h"
#include "core/runtime.h"

namespace brimvale::app::commands {

namespace {

inline constexpr std::string_view kHelperStepFaultText = "TUN 辅助服务步骤异常结束";

// With TUN as the stored mode, the core's own run fills the runtime fields.
void fill_runtime_fields(Application& app, TunHelperStatus& status) {
  // Filling in is best effort: when the folder or the settings cannot be loaded, or the stored
  // mode is not TUN, the status keeps the values it was read with and no error is raised.
  const auto data_dir = app.data_folder();
  if (!data_dir) return;
  const auto settings = app.load_settings(*data_dir);
  if (!settings || settings->network_mode != NetworkMode::Tun) return;
  const RuntimeStatus runtime = core::build_runtime_status(app.core_runtime(), app.core_services());
  status.runtime_running = runtime.phase == CoreRunState::Running;
  status.runtime_pid = runtime.pid;
  status.runtime_version = runtime.version;
  status.last_error = runtime.last_error;
}

// A phase that is not listed here counts as active, so a phase added to the enum blocks repair and
// uninstall until it is listed.
bool core_is_still(CoreRunState phase) {
  return phase == CoreRunState::Uninitialized || phase == CoreRunState::Stopped || phase == CoreRunState::Crashed;
}

enum class HelperChange : std::uint8_t { Install, Repair, Uninstall };

asio::awaitable<CommandReply> refuse_helper_change(Application& app, HelperChange change) {
  auto guarding = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(), app.resume_outlets(),
                                         app.manual_lock_retry());
  auto lease = co_await std::move(guarding);
  if (!lease) co_return command_error_reply(report_command_error(std::move(lease).error()));

  // Install goes straight to the refusal. Repair and uninstall first need a still core, and then a
  // status read of which only a failure matters here: it replaces the refusal as the reply.
  if (change != HelperChange::Install) {
    const RuntimeStatus runtime = core::build_runtime_status(app.core_runtime(), app.core_services());
    if (!core_is_still(runtime.phase)) {
      co_return command_error_reply(report_command_error(AppError::conflict(std::string(kStopBeforeHelperChangeText))));
    }
    auto reading = read_tun_helper_status(app);
    auto status = co_await std::move(reading);
    if (!status) co_return command_error_reply(status.error());
  }

  // The lease moves into the refusal step, so this coroutine must not rely on holding it from here
  // on. An empty result means the step ended without producing a refusal, which gets its own
  // platform error.
  auto refusing = refuse_tun_helper_change(app.runtime(), std::move(*lease));
  auto refusal = co_await std::move(refusing);
  if (!refusal) co_return command_error_reply(report_command_error(AppError::platform(std::string(kHelperStepFaultText))));
  co_return command_error_reply(report_command_error(std::move(*refusal)));
}

}  // namespace

asio::awaitable<CommandReply> tun_helper_status(CommandCall call) {
  Application& app = *call.context.app;
  auto reading = read_tun_helper_status(app);
  auto status = co_await std::move(reading);
  if (!status) co_return command_error_reply(status.error());
  // The closure owns the status it fills in, and is mutable so that it can change it on the pool
  // thread before handing it back. Loading the settings reads storage, which is why this does not
  // run inline.
  auto filling = app.runtime().run_blocking([&app, read = std::move(*status)]() mutable {
    fill_runtime_fields(app, read);
    return read;
  });
  auto filled = co_await std::move(filling);
  if (!filled) co_return command_error_reply(report_command_error(AppError::platform(std::string(kTunStatusFaultText))));
  co_return to_json_value(*filled);
}

asio::awaitable<CommandReply> install_tun_helper(CommandCall call) {
  auto refusing = refuse_helper_change(*call.context.app, HelperChange::Install);
  co_return co_await std::move(refusing);
}

asio::awaitable<CommandReply> repair_tun_helper(CommandCall call) {
  auto refusing = refuse_helper_change(*call.context.app, HelperChange::Repair);
  co_return co_await std::move(refusing);
}

asio::awaitable<CommandReply> uninstall_tun_helper(CommandCall call) {
  auto refusing = refuse_helper_change(*call.context.app, HelperChange::Uninstall);
  co_return co_await std::move(refusing);
}

asio::awaitable<CommandReply> prepare_tun_active_profile(CommandCall call) {
  Application& app = *call.context.app;
  auto guarding = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(), app.resume_outlets(),
                                         app.manual_lock_retry());
  auto lease = co_await std::move(guarding);
  if (!lease) co_return command_error_reply(report_command_error(std::move(lease).error()));
  // Held in a local until the coroutine ends, so the configuration stays locked for the whole
  // preflight, whether it fails or passes.
  const ConfigurationMutationLease held = std::move(*lease);
  auto checking = run_tun_preflight(app);
  auto checked = co_await std::move(checking);
  if (!checked) co_return command_error_reply(checked.error());
  co_return IpcValue(nullptr);
}

}  // namespace brimvale::app::commands
