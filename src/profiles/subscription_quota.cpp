/*
 * Refreshes the usage figures of stored remote subscriptions in a background loop, one profile
 * after another. The loop sleeps, lists the records and skips those checked recently; for the
 * others a check registers a task, resolves a route, runs the request sequence, stores the outcome
 * and publishes the stored status. The sequence moves through HTTP methods and user agents
 * according to each answer, under one time budget. Shutdown is looked for between these steps, and
 * a check that sees it returns false to stop the loop.
 */
#include "profiles/subscription_quota.h"

#include <algorithm>
#include <array>
#include <utility>

#include "profiles/subscription.h"
#include "storage/profile_documents.h"
#include "util/task_runtime.h"
#include "util/utf8.h"

namespace brimvale::profiles {
namespace {

// The order matters: the sequence starts at index 0, and its jumps to GET write index 1 directly.
constexpr std::array<std::string_view, 2> kMethods = {"HEAD", "GET"};

AppError status_failure(std::uint16_t status) { return AppError::subscription("HTTP " + std::to_string(status)); }

// Failures that a second try may get past; with another kind the check ends at once.
bool is_retryable_transport(SubscriptionErrorKind kind) {
  return kind == SubscriptionErrorKind::Timeout || kind == SubscriptionErrorKind::Dns ||
         kind == SubscriptionErrorKind::TlsHandshake || kind == SubscriptionErrorKind::Connect ||
         kind == SubscriptionErrorKind::Interrupted;
}

// Answers that waiting may clear. They are repeated with the same method and agent, unlike a 403,
// which moves on to the next agent.
bool is_busy_status(std::uint16_t status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Cut off at zero, so a passed deadline equals the zero the request loop tests for and no negative
// timeout reaches a send.
std::chrono::steady_clock::duration remaining_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

Result<http::Request> usage_request(const SubscriptionUrl& url, std::string_view method, const std::string& agent) {
  // A line break inside the value would end the header early, so such an agent is refused before a
  // request is built.
  if (contains_control_chars(agent)) return fail(AppError::subscription(std::string(kRequestUnbuildableText)));
  http::Request request;
  request.method = std::string(method);
  request.url = url.url;
  request.headers = {{"User-Agent", agent},
                     {"Accept", std::string(kSubscriptionAccept)},
                     {"Cache-Control", std::string(kUsageCacheControl)}};
  request.only_own_headers = true;
  // The figures come from a response header, so even a GET needs no body.
  request.read_body = false;
  return request;
}

// Where the sequence goes after an answer that does not end it.
struct Position {
  // Index into `kMethods`; it only moves forward, which keeps the sequence finite.
  std::size_t method = 0;
  // Index into the agent list, back to 0 whenever the method changes.
  std::size_t agent = 0;
};

bool recently_checked(const UsagePollerServices& services, const std::filesystem::path& data_dir,
                      const ProfileRecord& record) {
  const auto status = storage::load_subscription_status(services.store.file_system(), data_dir, record.id);
  // An unreadable status, or one without a check time, counts as not recent, so the profile gets
  // its check instead of being skipped on each pass.
  if (!status || !status->checked_at) return false;
  return checked_too_recently(*status->checked_at, Timestamp::from_sys_time(services.store.clock().now()),
                              services.timing.minimum_age);
}

}  // namespace

// The list is never empty, so the request sequence can always use index 0. A profile agent equal
// to a fallback is not listed twice: an empty one becomes the default, and the loop then adds only
// what is still missing.
std::vector<std::string> usage_check_user_agents(std::string_view profile_agent) {
  std::vector<std::string> agents;
  std::string own(utf8::trim_white_space(profile_agent));
  agents.push_back(own.empty() ? std::string(kDefaultSubscriptionUserAgent) : std::move(own));
  for (const std::string_view fallback : {kDefaultSubscriptionUserAgent, kFallbackSubscriptionUserAgent}) {
    if (std::ranges::find(agents, fallback) == agents.end()) agents.emplace_back(fallback);
  }
  return agents;
}

// From 98.9 s to 100.2 s the seconds differ by 2 and the nanos are negative, so the result is 1. A
// check time at least one whole second in the future gives a negative count and is not recent, so
// a clock that was set back does not hold up checks.
bool checked_too_recently(const Timestamp& checked_at, const Timestamp& now, std::chrono::seconds minimum_age) {
  std::int64_t seconds = now.seconds - checked_at.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(checked_at.nanos);
  // Whole seconds toward zero.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds >= 0 && seconds < minimum_age.count();
}

asio::awaitable<Result<std::optional<SubscriptionUsage>>> request_subscription_usage(const SubscriptionFetchContext& route,
                                                                                    std::string url,
                                                                                    std::string profile_agent,
                                                                                    SubscriptionTaskRef task) {
  const SubscriptionUrl validated = CO_TRY(validate_subscription_url(url));
  if (validated.loopback) set_subscription_task_path(*task, kRouteDirect);
  const std::vector<std::string> agents = usage_check_user_agents(profile_agent);
  // One deadline for the whole sequence: each request and each wait uses up the same budget.
  const auto deadline = std::chrono::steady_clock::now() + route.total_budget;
  // Shared by transport failures and busy answers: after a retry for either one, the next of both
  // kinds ends the check.
  bool retry_available = true;
  Position at;

  while (true) {
    const auto remaining = remaining_until(deadline);
    if (remaining == std::chrono::steady_clock::duration::zero()) {
      co_return fail(AppError::subscription(std::string(kBudgetSpentText)));
    }
    const std::string_view method = kMethods[at.method];
    http::Request request = CO_TRY(usage_request(validated, method, agents[at.agent]));
    CO_TRY(ensure_subscription_task_not_cancelled(*task));
    begin_subscription_task_attempt(*task);
    auto sending = send_subscription_request(*route.client, std::move(request), remaining, task);
    SubscriptionSend sent = co_await std::move(sending);

    if (sent.kind == SubscriptionSend::Kind::Cancelled) co_return fail(subscription_task_cancelled_error());
    if (sent.kind == SubscriptionSend::Kind::TimedOut) co_return fail(AppError::subscription(std::string(kBudgetSpentText)));
    if (sent.kind == SubscriptionSend::Kind::TransportError) {
      const SubscriptionErrorKind kind = classify_subscription_error(sent.error);
      // A retry whose delay would use up the remaining time is not begun; the transport failure is
      // answered instead of a spent budget.
      if (!retry_available || !is_retryable_transport(kind) || remaining_until(deadline) <= route.transport_retry_delay) {
        co_return fail(subscription_fetch_error_message(sent.error));
      }
      retry_available = false;
      auto waiting = wait_before_subscription_retry(route.transport_retry_delay, task);
      Result<void> waited = co_await std::move(waiting);
      if (!waited) co_return fail(std::move(waited).error());
      continue;
    }

    const std::uint16_t status = sent.response.status;
    set_subscription_task_http_status(*task, status);
    // Tries the other agents with the same method first, then starts over with the next method.
    // With three agents that all get 403, HEAD is sent three times, then GET three times, and the
    // last 403 is the failure.
    if (status == 403) {
      if (++at.agent < agents.size()) continue;
      at = Position{.method = at.method + 1, .agent = 0};
      if (at.method < kMethods.size()) continue;
      co_return fail(status_failure(status));
    }
    // The server does not support HEAD, so another agent would not help. The same status on a GET
    // falls through to the failure at the end.
    if ((status == 405 || status == 501) && method == "HEAD") {
      at = Position{.method = 1, .agent = 0};
      continue;
    }
    if (is_busy_status(status)) {
      const auto delay = retry_after_delay(sent.response.headers);
      if (!retry_available || !fits_in_budget(delay, deadline)) co_return fail(status_failure(status));
      retry_available = false;
      auto waiting = wait_before_subscription_retry(delay, task);
      Result<void> waited = co_await std::move(waiting);
      if (!waited) co_return fail(std::move(waited).error());
      continue;
    }
    if (status >= 200 && status < 300) {
      std::optional<SubscriptionUsage> usage = parse_subscription_userinfo(sent.response.headers);
      // Some servers send the usage header on a GET only, so its absence is final just after a
      // GET; that is a success without figures.
      if (!usage && method == "HEAD") {
        at = Position{.method = 1, .agent = 0};
        continue;
      }
      co_return usage;
    }
    co_return fail(status_failure(status));
  }
}

// The result tells the loop whether to go on, not whether the check succeeded: refused
// registrations, failed routes and failed writes all answer true.
asio::awaitable<bool> check_subscription_usage(const UsagePollerServices& services,
                                               const std::filesystem::path& data_dir, const ProfileRecord& record) {
  const auto* remote = std::get_if<ProfileSource::RemoteSubscription>(&record.source.kind);
  if (remote == nullptr) co_return true;
  // A refused registration skips the profile until the next pass, without a word.
  auto registered =
      register_subscription_task(services.tasks, std::nullopt, kOperationQuota, record.id, services.task_events);
  if (!registered) co_return true;
  const SubscriptionTaskRef task = std::move(*registered);

  auto route = resolve_subscription_download_route(services.route, DownloadOptions{}, task);
  if (!route) {
    // A registered task must be ended on this path too. No status is written, so the check time
    // stays old and the next pass tries again.
    finish_subscription_task(*task, route.error());
    co_return true;
  }
  const Timestamp started_at = Timestamp::from_sys_time(services.store.clock().now());
  auto requesting = request_subscription_usage(*route, remote->url, remote->user_agent, task);
  Result<std::optional<SubscriptionUsage>> usage = co_await std::move(requesting);
  // Ended before the snapshot below is taken, so the stored status shows the finished task, and
  // before the shutdown test, so the task does not stay open.
  finish_subscription_task(*task, usage ? std::optional<AppError>() : std::optional<AppError>(usage.error()));
  if (services.shutting_down()) co_return false;

  storage::SubscriptionCheck check{
      .kind = storage::SubscriptionObservationKind::Quota,
      .request_started_at = started_at,
      .task = subscription_task_snapshot(*task),
  };
  if (usage) {
    check.usage = *usage;
  } else {
    check.failure = usage.error();
  }
  // Without a successful write nothing is published, so the page is not sent figures the store
  // lacks.
  if (!storage::update_subscription_status(services.store, data_dir, record.id, check)) co_return true;
  // Loaded again so that the page gets the whole stored status, not just this check's part.
  auto status = storage::load_subscription_status(services.store.file_system(), data_dir, record.id);
  if (status) services.publish_usage(SubscriptionUsageUpdate{.profile_id = record.id, .status = std::move(*status)});
  co_return true;
}

// `services` is taken by value and lives in this frame, but its store and task manager are
// references. The sleep comes first, so the first pass starts one interval after launch, and a
// long pass delays the next one by its own length.
asio::awaitable<void> run_subscription_usage_poller(UsagePollerServices services) {
  while (true) {
    const bool slept = co_await sleep_for(services.timing.pass_interval);
    if (!slept || services.shutting_down()) co_return;
    const auto data_dir = services.data_folder();
    // A missing data folder or an unreadable list costs this pass only; the loop tries again after
    // the next sleep.
    if (!data_dir) continue;
    const auto records = services.store.list_profile_records(*data_dir);
    if (!records) continue;
    for (const ProfileRecord& record : *records) {
      if (services.shutting_down()) co_return;
      if (!std::holds_alternative<ProfileSource::RemoteSubscription>(record.source.kind)) continue;
      if (recently_checked(services, *data_dir, record)) continue;
      auto checking = check_subscription_usage(services, *data_dir, record);
      const bool going_on = co_await std::move(checking);
      if (!going_on) co_return;
    }
  }
}

}  // namespace brimvale::profiles
