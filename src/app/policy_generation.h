#pragma once
// The AI policy generation wired to the application: the start's checks under a short hold of the
// configuration-change lock, the spawned task with its benchmark core, probes and commit.

#include "ai/policy_task.h"
#include "app/application.h"

namespace brimvale::app {

// Checks the lock, the outbound mode, the profile's active revision and the core run the profile is
// on, then begins the task and spawns it; the task's first snapshot. A failure starts nothing.
[[nodiscard]] Result<OpenAiPolicyTask> start_openai_policy_generation(Application& app, const Uuid& profile_id,
                                                                      bool auto_maintain);

// Refers to `app`, which must outlive it.
[[nodiscard]] ai::PolicyGenerationServices policy_generation_services(Application& app);

}  // namespace brimvale::app
