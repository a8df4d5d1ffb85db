/*
 * Answers simple questions about the application from constants and process-wide state, and reads
 * or empties its log. The commands ignore their call argument, so they work without an application
 * object.
 */
#include "app/commands_app.h"

#include "platform/platform_words.h"
#include "records/app_log_view.h"
#include "records/lifecycle.h"
#include "records/locale.h"
#include "records/command_error.h"
#include "storage/app_log.h"
#include "storage/i18n.h"
#include "util/app_identity.h"
#include "util/lifecycle_word.h"

namespace brimvale::app::commands {

CommandReply app_info(const CommandCall&) {
  IpcValue info;
  info["productName"] = kProductName;
  info["version"] = kAppVersion;
  info["targetOs"] = platform::kTargetOs;
  info["targetArch"] = platform::kTargetArch;
  return info;
}

CommandReply app_lifecycle_status(const CommandCall&) {
  // The qualified name reaches the function in the outer namespace; unqualified, ordinary lookup
  // would stop at this command.
  return to_json_value(brimvale::app_lifecycle_status(lifecycle::lifecycle_state_word().load()));
}

CommandReply app_locale(const CommandCall&) { return to_json_value(i18n::app_locale()); }

CommandReply application_logs_body() {
  auto snapshot = storage::app_log_snapshot();
  // The error is converted straight into the reply, so a log that cannot be read is not asked to
  // record its own failure.
  if (!snapshot) return std::unexpected(IpcValue(error_to_ipc_value(to_command_error(snapshot.error()))));
  return to_json_value(*snapshot);
}

CommandReply clear_application_logs(const CommandCall&) {
  auto cleared = storage::clear_app_log();
  if (!cleared) return std::unexpected(IpcValue(error_to_ipc_value(to_command_error(cleared.error()))));
  return IpcValue(nullptr);
}

}  // namespace brimvale::app::commands
