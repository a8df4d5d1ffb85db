#pragma once
// Commands about the application itself.

#include "app/command.h"

namespace brimvale::app::commands {

// `AppInfo`: product name, version and the platform words, in that order.
[[nodiscard]] CommandReply app_info(const CommandCall& call);

}  // namespace brimvale::app::commands
