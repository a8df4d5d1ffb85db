/*
 * Looks up a subscription task by id in the application's registry and answers at once, without a
 * coroutine; an id that is not found is an ordinary answer and not an error.
 */
#include "app/commands/subscription_tasks.h"

#include "app/application.h"
#include "app/arguments.h"
#include "profiles/subscription_task.h"
#include "records/subscription_task.h"
#include "util/uuid.h"

namespace brimvale::app::commands {

CommandReply subscription_task_status(const CommandCall& call) {
  auto [task_id] = TRY_ARGS(read_args<Uuid>(call, "taskId"));
  const auto task = profiles::find_subscription_task(call.context.app->subscription_tasks(), task_id);
  if (!task) return IpcValue(nullptr);
  return to_json_value(profiles::subscription_task_snapshot(*task));
}

CommandReply cancel_subscription_task(const CommandCall& call) {
  auto [task_id] = TRY_ARGS(read_args<Uuid>(call, "taskId"));
  const auto task = profiles::find_subscription_task(call.context.app->subscription_tasks(), task_id);
  // The null test must stay first, because the cancel request dereferences the task.
  return IpcValue(task != nullptr && profiles::request_subscription_task_cancel(*task));
}

}  // namespace brimvale::app::commands
