/*
 * Starts, cancels and reads the OpenAI policy generation task, and turns the policy off for a
 * profile. Starting, cancelling and reading share one reply helper, so the page handles the same
 * task record after each of them; turning the policy off goes through the commit services and
 * answers with the resulting policy instead. Errors returned by these operations pass through
 * `report_command_error`.
 */
#include "app/commands/openai_policy.h"

#include <optional>
#include <utility>

#include "ai/policy_task.h"
#include "ai/policy_commit.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/policy_commit_services.h"
#include "app/policy_generation.h"
#include "records/ai_policy.h"

namespace brimvale::app::commands {
namespace {

CommandReply task_reply(Result<OpenAiPolicyTask> task) {
  if (!task) return command_error_reply(report_command_error(std::move(task).error()));
  return to_json_value(*task);
}

}  // namespace

asio::awaitable<CommandReply> start_openai_policy_generation(CommandCall call) {
  auto [profile_id, auto_maintain] =
      CO_TRY_ARGS((read_args<Uuid, std::optional<bool>>(call, "profileId", "autoMaintain")));
  // A call without `autoMaintain` counts as true. An explicit false is kept, since `value_or`
  // replaces only an absent value.
  auto starting =
      app::start_openai_policy_generation_past_brief_hold(*call.context.app, profile_id, auto_maintain.value_or(true));
  co_return task_reply(co_await std::move(starting));
}

CommandReply cancel_openai_policy_generation(const CommandCall& call) {
  return task_reply(call.context.app->policy_tasks().request_cancel());
}

CommandReply get_openai_policy_task(const CommandCall& call) {
  return task_reply(call.context.app->policy_tasks().snapshot());
}

asio::awaitable<CommandReply> disable_openai_policy(CommandCall call) {
  auto [profile_id] = CO_TRY_ARGS(read_args<Uuid>(call, "profileId"));
  auto disabling = ai::disable_openai_policy(policy_commit_services(*call.context.app), profile_id);
  Result<OpenAiPolicy> policy = co_await std::move(disabling);
  if (!policy) co_return command_error_reply(report_command_error(std::move(policy).error()));
  co_return to_json_value(*policy);
}

}  // namespace brimvale::app::commands
