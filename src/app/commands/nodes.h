#pragma once
// Commands of the nodes: the outbound mode in force.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `ManualOutboundStatus` of the stored settings and state, under the read guard.
[[nodiscard]] asio::awaitable<CommandReply> get_manual_outbound(CommandCall call);

}  // namespace brimvale::app::commands
