#pragma once
// The cost view of a profile for the AI routing page.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `profileId`: the profile's cost preferences with a row per node of its active revision. Runs under
// the read guard on the blocking pool; its failures are answered without a log line.
[[nodiscard]] asio::awaitable<CommandReply> get_openai_costs(CommandCall call);

// `input` (the edited view) and `confirmed`: the active profile's new cost preferences, applied to the
// running core as one staged change and stored with the active configuration; the view after it.
// Its failures are answered without a log line.
[[nodiscard]] asio::awaitable<CommandReply> save_openai_costs(CommandCall call);

}  // namespace brimvale::app::commands
