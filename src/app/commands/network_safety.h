#pragma once
// The network safety check on demand.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// The `NetworkSafetyReport` of a check in the settings' network mode, or its verdict's error. Takes
// neither the operation gate nor the read guard and changes nothing; every failure is logged.
[[nodiscard]] asio::awaitable<CommandReply> run_network_safety_check(CommandCall call);

}  // namespace brimvale::app::commands
