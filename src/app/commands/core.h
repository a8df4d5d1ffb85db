#pragma once
// Commands about the core process: where it is, how it runs, its recent output, and the user's stop.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// The core binary and its version, under the read guard.
[[nodiscard]] asio::awaitable<CommandReply> probe_mihomo(CommandCall call);
// `RuntimeStatus`, under the read guard; notices a core that exited by itself.
[[nodiscard]] asio::awaitable<CommandReply> runtime_status(CommandCall call);
// The user's start of the active profile: takes control from resumption, starts and accepts the core,
// records that it should run; `RuntimeStatus`.
[[nodiscard]] asio::awaitable<CommandReply> start_active_profile(CommandCall call);
// The user's stop: `RuntimeStatus` after it, every failure logged.
[[nodiscard]] asio::awaitable<CommandReply> stop_mihomo(CommandCall call);
// The newest `limit` lines of the core's output (300 without it), oldest first.
[[nodiscard]] CommandReply runtime_logs(const CommandCall& call);
// Empties the core's output ring; null.
[[nodiscard]] CommandReply clear_runtime_logs(const CommandCall& call);

}  // namespace brimvale::app::commands
