/*
 * Starts subscription imports and refreshes, each tracked by a task that is registered before the
 * work begins. An import also holds the import guard throughout, which a refresh does not take
 * here. Refusals from the guard or the registration go through reported_error_reply, while errors
 * of the work itself are answered directly.
 */
#include "app/commands/subscriptions.h"

#include <optional>
#include <string>
#include <utility>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/subscription_services.h"
#include "profiles/subscription_import.h"
#include "profiles/subscription_refresh.h"
#include "records/profile.h"
#include "records/subscription.h"
#include "records/subscription_task.h"

namespace brimvale::app::commands {

namespace {

}  // namespace

asio::awaitable<CommandReply> create_subscription_profile(CommandCall call) {
  auto [display_name, url, user_agent, generate_openai, activate, task_id, download] = CO_TRY_ARGS(
      (read_args<std::string, std::string, std::string, std::optional<bool>, std::optional<bool>, std::optional<Uuid>,
                 std::optional<DownloadOptions>>(call, "displayName", "url", "userAgent", "generateOpenAi",
                                                 "activateAfterImport", "taskId", "download")));
  Application& app = *call.context.app;
  // Held to the end of the import, whatever its outcome.
  auto import_lease = app.subscription_import_guard().try_begin();
  // The guard is tried before the task is registered, so an import refused here leaves no task
  // behind.
  if (!import_lease) co_return reported_error_reply(std::move(import_lease).error());
  // No profile id is given, because the import has yet to create the profile; a refresh passes the
  // id it works on.
  auto task = profiles::register_subscription_task(app.subscription_tasks(), task_id, kOperationImport, std::nullopt,
                                                   app.subscription_task_events());
  if (!task) co_return reported_error_reply(std::move(task).error());

  // Options the page leaves out get their defaults here: without `activateAfterImport`, for
  // example, the request says false and asks for no activation.
  profiles::SubscriptionImportRequest request{
      .display_name = std::move(display_name),
      .url = std::move(url),
      .user_agent = std::move(user_agent),
      .generate_openai = generate_openai.value_or(false),
      .activate_after_import = activate.value_or(false),
      .download = download.value_or(DownloadOptions{}),
  };
  auto importing = profiles::import_subscription(subscription_services(app), *task, std::move(request));
  auto imported = co_await std::move(importing);
  if (!imported) co_return command_error_reply(imported.error());
  co_return to_json_value(*imported);
}

asio::awaitable<CommandReply> refresh_profile(CommandCall call) {
  auto [profile_id, task_id, download] = CO_TRY_ARGS((read_args<Uuid, std::optional<Uuid>, std::optional<DownloadOptions>>(
      call, "profileId", "taskId", "download")));
  Application& app = *call.context.app;
  // Registered before the refresh starts, since the refresh needs the task; if registration fails,
  // nothing is downloaded. The page may leave out `taskId`, which is then passed on empty.
  auto task = profiles::register_subscription_task(app.subscription_tasks(), task_id, kOperationRefresh, profile_id,
                                                   app.subscription_task_events());
  if (!task) co_return reported_error_reply(std::move(task).error());
  auto refreshing =
      profiles::refresh_subscription(subscription_services(app), *task, profile_id, download.value_or(DownloadOptions{}));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return command_error_reply(refreshed.error());
  co_return to_json_value(*refreshed);
}

}  // namespace brimvale::app::commands
