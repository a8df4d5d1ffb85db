#pragma once
// The AI policy of a profile: the generation task the page starts, follows and stops, and turning the
// policy off.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `profileId`, optional `autoMaintain` (true when missing): the checks, then the task's first snapshot.
// Waits out a brief hold of the configuration-change lock.
[[nodiscard]] asio::awaitable<CommandReply> start_openai_policy_generation(CommandCall call);
// Asks a running task to stop; the snapshot either way.
[[nodiscard]] CommandReply cancel_openai_policy_generation(const CommandCall& call);
// A copy of the task's snapshot.
[[nodiscard]] CommandReply get_openai_policy_task(const CommandCall& call);

// `profileId`: the policy with `enabled` and `autoMaintain` off, committed as a new revision.
[[nodiscard]] asio::awaitable<CommandReply> disable_openai_policy(CommandCall call);

}  // namespace brimvale::app::commands
