#pragma once
// The page's view of a running subscription task: its state by id, and a cancel request.

#include "app/command.h"

namespace brimvale::app::commands {

// The task's record with `taskId`, or null when the registry holds none with that id.
[[nodiscard]] CommandReply subscription_task_status(const CommandCall& call);
// True when the cancel request was accepted; false for an unknown id or a task that can no longer
// be cancelled.
[[nodiscard]] CommandReply cancel_subscription_task(const CommandCall& call);

}  // namespace brimvale::app::commands
