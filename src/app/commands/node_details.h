#pragma once
// The command that describes a group's current node.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `group`: the `NodeDetails` of the node the group routes through now. Reads only.
[[nodiscard]] asio::awaitable<CommandReply> get_current_node_details(CommandCall call);

}  // namespace brimvale::app::commands
