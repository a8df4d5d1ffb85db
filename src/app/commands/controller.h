#pragma once
// Commands that ask the running core's controller one question each and hand the core's answer to the
// page unchanged: its rules, its connections, delay tests of a node or a group, and closing a
// connection. They touch nothing of the application's own state and take no guard.

#include <expected>

#include <asio/awaitable.hpp>

#include "app/command.h"
#include "core/mihomo_api.h"
#include "records/command_error.h"

namespace brimvale::app {

class Application;

// The controller client of a command: the settings' port and secret, 10 s per request, no selection
// flag. A failure to read the data folder or the settings, or to build the client, is reported (the
// failure line is logged) and returned as the command's error.
[[nodiscard]] asio::awaitable<std::expected<core::ControllerClient, CommandError>> controller_client_for_command(
    Application& app);

}  // namespace brimvale::app

namespace brimvale::app::commands {

inline constexpr std::uint32_t kDefaultDelayTimeoutMs = 5000;
inline constexpr std::uint32_t kLowestDelayTimeoutMs = 1000;
inline constexpr std::uint32_t kHighestDelayTimeoutMs = 30000;

// GET rules.
[[nodiscard]] asio::awaitable<CommandReply> get_rules(CommandCall call);
// GET connections.
[[nodiscard]] asio::awaitable<CommandReply> get_connections(CommandCall call);
// `proxy`, `url`, `timeoutMs`: GET proxies/{proxy}/delay?url=…&timeout=….
[[nodiscard]] asio::awaitable<CommandReply> test_proxy_delay(CommandCall call);
// `group`, `url`, `expectedStatus`, `timeoutMs`: GET group/{group}/delay?url=…&timeout=…[&expected=…].
[[nodiscard]] asio::awaitable<CommandReply> test_proxy_group(CommandCall call);
// `connectionId`: DELETE connections/{id}; null.
[[nodiscard]] asio::awaitable<CommandReply> close_connection(CommandCall call);

}  // namespace brimvale::app::commands
