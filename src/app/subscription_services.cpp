/*
 * Binds the application's objects and options to the service bundles that the subscription code
 * takes. The update services and the usage poller draw on the same task and event accessors and
 * each get a route source built here. Callbacks hold references, so the application must outlive
 * every bundle and the spawned poller.
 */
#include "app/subscription_services.h"

#include "app/profile_apply_services.h"
#include "core/runtime.h"
#include "records/event_payloads.h"
#include "records/events.h"

namespace brimvale::app {

profiles::SubscriptionRouteSource subscription_route_source(Application& app) {
  return profiles::SubscriptionRouteSource{
      .runtime = app.runtime(),
      .core_phase = [&app] { return core::build_runtime_status(app.core_runtime(), app.core_services()).phase; },
      .core_mixed_port = [&app]() -> Result<std::uint16_t> {
        // Looked up at each call rather than when the bundle is built; a failure to find the
        // folder or load the settings becomes the callback's own error, with no fallback port.
        const auto data_dir = TRY(app.data_folder());
        const AppSettings settings = TRY(app.load_settings(data_dir));
        return settings.mixed_port;
      },
      .limits = app.subscription_options().client,
  };
}

profiles::SubscriptionServices subscription_services(Application& app) {
  return profiles::SubscriptionServices{
      .apply = profile_apply_services(app),
      .deletions = app.profile_deletions(),
      .tasks = app.subscription_tasks(),
      .task_events = app.subscription_task_events(),
      .route = subscription_route_source(app),
      .lock_wait = app.subscription_options().lock_wait,
      .start_openai_generation = app.hooks().start_openai_generation,
  };
}

profiles::UsagePollerServices usage_poller_services(Application& app) {
  return profiles::UsagePollerServices{
      .data_folder = [&app] { return app.data_folder(); },
      .store = app.profile_store(),
      .tasks = app.subscription_tasks(),
      .task_events = app.subscription_task_events(),
      .route = subscription_route_source(app),
      .shutting_down = [&app] { return app.session_resume().exiting(); },
      .publish_usage = [&shell = app.shell()](const SubscriptionUsageUpdate& update) {
        // Emitting is allowed from any thread, so the poller need not be on the event-loop thread
        // to publish.
        shell.emit(events::kSubscriptionUsageUpdated, to_json_value(update));
      },
      .timing = app.subscription_options().usage,
  };
}

void start_subscription_quota_task(Application& app) {
  app.runtime().spawn(profiles::run_subscription_usage_poller(usage_poller_services(app)));
}

}  // namespace brimvale::app
