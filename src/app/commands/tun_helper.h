#pragma once
// The TUN permission commands: the status the page shows, the helper management that TUN in an
// elevated session does not need, and the preflight before the network mode is set to TUN.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

[[nodiscard]] asio::awaitable<CommandReply> tun_helper_status(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> install_tun_helper(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> repair_tun_helper(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> uninstall_tun_helper(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> prepare_tun_active_profile(CommandCall call);

}  // namespace brimvale::app::commands
