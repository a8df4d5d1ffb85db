#pragma once
// Commands that tell how the system proxy stands; neither changes a setting.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `SystemProxyStatus`, under the read guard: whether a takeover is held.
[[nodiscard]] asio::awaitable<CommandReply> system_proxy_status(CommandCall call);
// `SystemProxyCompatibility` for the stored mixed port; every failure logged.
[[nodiscard]] CommandReply check_system_proxy_compatibility(const CommandCall& call);

}  // namespace brimvale::app::commands
