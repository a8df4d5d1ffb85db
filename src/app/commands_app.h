#pragma once
// Commands about the application itself.

#include "app/command.h"

namespace brimvale::app::commands {

// `AppInfo`: product name, version and the platform words, in that order.
[[nodiscard]] CommandReply app_info(const CommandCall& call);

// Empties the application log and its file; null. A failure is answered without a log line.
[[nodiscard]] CommandReply clear_application_logs(const CommandCall& call);

}  // namespace brimvale::app::commands
