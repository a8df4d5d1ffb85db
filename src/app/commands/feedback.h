#pragma once
// The connection feedback's commands: read the feedback, and check the connection once more.

#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

inline constexpr std::string_view kTunRecheckText = "TUN 请使用诊断页执行完整检测";

// The snapshot under the read guard, renewed first when the connection it rests on no longer holds.
[[nodiscard]] asio::awaitable<CommandReply> connection_feedback(CommandCall call);
// A new operation in phase "enabled" that only runs the re-check; its snapshot (health "checking").
// Refused while a configuration change holds the lock, when the context cannot be built, and in TUN
// mode, which the diagnostics page checks instead; the feedback is then left as it was.
[[nodiscard]] asio::awaitable<CommandReply> recheck_connection(CommandCall call);

}  // namespace brimvale::app::commands
