#pragma once
// The subscription import, refresh and usage poller wired to the application's own objects: its
// apply transaction, task registry, core (for the download route) and events.

#include "app/application.h"
#include "profiles/subscription_quota.h"
#include "profiles/subscription_route.h"
#include "profiles/subscription_services.h"

namespace brimvale::app {

// Each refers to `app`, which must outlive what uses them.
[[nodiscard]] profiles::SubscriptionRouteSource subscription_route_source(Application& app);
[[nodiscard]] profiles::SubscriptionServices subscription_services(Application& app);
[[nodiscard]] profiles::UsagePollerServices usage_poller_services(Application& app);

// Starts the usage poller on the application's runtime and returns at once; it ends by itself once
// the shutdown has begun.
void start_subscription_quota_task(Application& app);

}  // namespace brimvale::app
