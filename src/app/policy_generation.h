#pragma once
// The AI policy generation wired to the application: the start's checks under a short hold of the
// configuration-change lock, the spawned task with its benchmark core, probes and commit.

#include <asio/awaitable.hpp>

#include "ai/policy_task.h"
#include "app/application.h"

namespace brimvale::app {

// Checks the lock, the outbound mode, the profile's active revision and the core run the profile is
// on, then begins the task and spawns it; the task's first snapshot. A failure starts nothing. A busy
// lock refuses at once.
[[nodiscard]] Result<OpenAiPolicyTask> start_openai_policy_generation(Application& app, const Uuid& profile_id,
                                                                      bool auto_maintain);

// The same for the user's own start, which may come right after a switch or a start whose background
// step holds the lock for a moment: that brief hold is waited out, on the runtime's timer, before the
// lock is refused as busy.
[[nodiscard]] asio::awaitable<Result<OpenAiPolicyTask>> start_openai_policy_generation_past_brief_hold(
    Application& app, Uuid profile_id, bool auto_maintain);

// Refers to `app`, which must outlive it.
[[nodiscard]] ai::PolicyGenerationServices policy_generation_services(Application& app);

}  // namespace brimvale::app
