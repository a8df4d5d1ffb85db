/*
 * Answers questions about the application itself: its identity, lifecycle, locale, traffic,
 * session resume state and log. Some bodies read process-wide state, while others go through
 * `call.context.app`, which they dereference unchecked and which must therefore be set. Results
 * become JSON for the page, and failures become command error records. Reading the log is the one
 * coroutine here; the rest answer at once.
 */
#include "app/commands/app.h"

#include "app/application.h"
#include "app/blocking_steps.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "platform/platform_words.h"
#include "records/app_log_view.h"
#include "records/event_payloads.h"
#include "records/lifecycle.h"
#include "records/locale.h"
#include "records/command_error.h"
#include "storage/app_log.h"
#include "i18n/i18n.h"
#include "util/app_identity.h"
#include "util/lifecycle_word.h"

namespace brimvale::app::commands {

CommandReply app_info(const CommandCall&) {
  // IpcValue is an ordered JSON type, so the page receives these fields in the order they are
  // assigned.
  IpcValue info;
  info["productName"] = kProductName;
  info["version"] = kAppVersion;
  info["targetOs"] = platform::kTargetOs;
  info["targetArch"] = platform::kTargetArch;
  return info;
}

CommandReply app_lifecycle_status(const CommandCall&) {
  return to_json_value(brimvale::app_lifecycle_status(lifecycle::lifecycle_state_word().load()));
}

CommandReply global_traffic_snapshot(const CommandCall& call) {
  // No sample yet, or a damaged store: the empty snapshot.
  const auto latest = call.context.app->traffic_monitor().latest();
  return to_json_value(latest.value_or(GlobalTrafficSnapshot{.enabled = false, .sampled_at = std::nullopt, .interfaces = {}}));
}

CommandReply app_locale(const CommandCall&) { return to_json_value(i18n::app_locale()); }

// The call is taken by value so that the coroutine frame owns its arguments across suspension; the
// reference to the application stays good because the context outlives every task.
asio::awaitable<CommandReply> application_logs(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [] { return storage::app_log_snapshot(); };
  auto write = [](const AppLogSnapshot& snapshot) { return to_json_value(snapshot); };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

CommandReply clear_application_logs(const CommandCall&) {
  auto cleared = storage::clear_app_log();
  // Wrapping in `std::unexpected` is what marks this as the error reply, since success and error
  // values share the type IpcValue.
  if (!cleared) return std::unexpected(IpcValue(error_to_ipc_value(to_command_error(cleared.error()))));
  // Success has nothing to report, so the page gets JSON null.
  return IpcValue(nullptr);
}

CommandReply open_tun_helper_settings(const CommandCall&) {
  // No settings are opened: each call is answered with the same platform error, using the text
  // that also refuses installing or removing the helper.
  return command_error_reply(report_command_error(AppError::platform(std::string(kTunAdminSessionText))));
}

CommandReply get_session_resume_status(const CommandCall& call) {
  return to_json_value(call.context.app->session_resume().snapshot());
}

}  // namespace brimvale::app::commands
