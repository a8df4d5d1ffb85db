#pragma once
// The command that switches the outbound mode.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `mode`, `expectedRevision`, `confirmed`: the switch under the manual-operation guard; the status
// read after it.
[[nodiscard]] asio::awaitable<CommandReply> set_manual_outbound(CommandCall call);

}  // namespace brimvale::app::commands
