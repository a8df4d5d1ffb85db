#pragma once
// The usage poller: keeps every subscription's traffic figures current without downloading its
// configuration. One background task walks the stored profiles at a fixed pace and, for each
// subscription whose status is old enough, asks its server with a light request (HEAD first, GET
// when needed, never reading a body) for the usage header, records the outcome in the profile's status
// and sends the refreshed status to the page. Each check runs as a "quota" subscription task.
//
// Nothing of the poller is reported to the user: its tasks' log lines are its only trace. Once the
// application's shutdown has begun it records and sends nothing more.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/subscription_route.h"
#include "profiles/subscription_services.h"
#include "profiles/subscription_task.h"
#include "records/event_payloads.h"
#include "records/profile.h"
#include "records/subscription.h"
#include "storage/profile_store.h"
#include "util/result.h"

namespace brimvale::profiles {

inline constexpr std::string_view kUsageCacheControl = "no-cache";

// Each member must outlive the poller.
struct UsagePollerServices {
  std::function<Result<std::filesystem::path>()> data_folder;
  const storage::ProfileStore& store;
  TaskManager& tasks;
  SubscriptionTaskEvents task_events;
  SubscriptionRouteSource route;
  // True once the application's shutdown has begun.
  std::function<bool()> shutting_down;
  // Sends "subscription-usage-updated".
  std::function<void(const SubscriptionUsageUpdate& update)> publish_usage;
  UsagePollerTiming timing = {};
};

// The user agents a check tries, in order: the profile's own (trimmed; "clash.meta" when empty),
// then the two fallbacks unless already listed.
[[nodiscard]] std::vector<std::string> usage_check_user_agents(std::string_view profile_agent);

// Whether a status recorded at `checked_at` is too recent for a check at `now`: the whole seconds in
// between, cut toward zero, from 0 to below `minimum_age`.
[[nodiscard]] bool checked_too_recently(const Timestamp& checked_at, const Timestamp& now,
                                        std::chrono::seconds minimum_age);

// The light request sequence of one check on its task: the figures of the usage header, none when a
// GET answer carried none, or the failure.
[[nodiscard]] asio::awaitable<Result<std::optional<SubscriptionUsage>>> request_subscription_usage(
    const SubscriptionFetchContext& route, std::string url, std::string profile_agent, SubscriptionTaskRef task);

// One check of one subscription profile, recorded and sent unless the shutdown began meanwhile.
// False once the shutdown has been seen.
[[nodiscard]] asio::awaitable<bool> check_subscription_usage(const UsagePollerServices& services,
                                                             const std::filesystem::path& data_dir,
                                                             const ProfileRecord& record);

// The endless loop; it ends when the shutdown is seen (after a pause, before a profile, after a check).
[[nodiscard]] asio::awaitable<void> run_subscription_usage_poller(UsagePollerServices services);

}  // namespace brimvale::profiles
