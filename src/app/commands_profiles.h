#pragma once
// Commands about profiles and their configurations.

#include "app/command.h"

namespace brimvale::app::commands {

// The `ConfigSummary` of the `source` text, on the calling thread; a text that cannot be inspected
// is a logged configuration error.
[[nodiscard]] CommandReply inspect_mihomo_yaml(const CommandCall& call);

}  // namespace brimvale::app::commands
