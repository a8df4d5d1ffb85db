#pragma once
// Commands about the application itself.

#include "app/command.h"

namespace brimvale::app::commands {

// `AppInfo`: product name, version and the platform words, in that order.
[[nodiscard]] CommandReply app_info(const CommandCall& call);

// `AppLifecycleStatus` of the process-wide lifecycle word as it is now.
[[nodiscard]] CommandReply app_lifecycle_status(const CommandCall& call);

// The current `LocaleStatus`, read from the process-wide locale state.
[[nodiscard]] CommandReply app_locale(const CommandCall& call);

// The blocking body of `application_logs`: the log view's snapshot, or its failure converted without a
// log line. The command runs it under the read guard.
[[nodiscard]] CommandReply application_logs_body();

// Empties the application log and its file; null. A failure is answered without a log line.
[[nodiscard]] CommandReply clear_application_logs(const CommandCall& call);

}  // namespace brimvale::app::commands
