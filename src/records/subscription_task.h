#pragma once
// The subscription side's progress records: a profile's row in the subscription list and the snapshot
// of one import, refresh or usage-check task, with the rule by which a task ends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/profile.h"
#include "records/subscription.h"
#include "util/app_error.h"
#include "util/json_read.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

// Route words of `path`: directly, through the application's own core, through the local HTTP proxy,
// or not settled yet.
inline constexpr std::string_view kRoutePending = "pending";
inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteOwnCore = "brimvale";
inline constexpr std::string_view kRouteLocalProxy = "local_proxy";

// Operation words of a task.
inline constexpr std::string_view kOperationImport = "import";
inline constexpr std::string_view kOperationRefresh = "refresh";
inline constexpr std::string_view kOperationQuota = "quota";

inline constexpr std::string_view kTaskCompletedMessage = "订阅任务已完成";
inline constexpr std::string_view kTaskCancelledMessage = "已取消订阅任务，原有配置未改变";
// The subscription failure of a configuration test cut short by the task's cancellation.
inline constexpr std::string_view kConfigTestCancelledText = "订阅任务已取消";

struct SubscriptionListEntry {
  PublicProfileRecord profile;
  std::optional<ConfigSummaryJson> summary;
  std::uint64_t revision_count = 0;
  std::optional<Timestamp> latest_fetched_at;
  std::optional<SubscriptionMetadata> latest_metadata;
  std::optional<ValidationReport> latest_validation;
  bool active = false;
  std::optional<SubscriptionStatus> status;
};

enum class SubscriptionTaskPhase : std::uint8_t {
  Preparing,
  Connecting,
  Downloading,
  Retrying,
  Checking,
  Waiting,
  Validating,
  Committing,
  Completed,
  Failed,
  Cancelled,
};

struct SubscriptionTask {
  Uuid id;
  std::string operation;
  std::optional<Uuid> profile_id;
  SubscriptionTaskPhase phase = SubscriptionTaskPhase::Preparing;
  std::optional<SubscriptionTaskPhase> failure_phase;
  std::optional<std::string> error_kind;
  std::string path = std::string(kRoutePending);
  std::uint64_t sequence = 0;  // raised by one with every change; the higher of two snapshots is newer
  std::uint64_t elapsed_ms = 0;
  std::uint8_t attempt = 0;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> retry_after_seconds;
  std::uint64_t bytes = 0;
  bool can_cancel = true;
  std::string message;
  std::optional<std::string> error_code;

  bool operator==(const SubscriptionTask&) const = default;
};

// The name a phase is logged with and kept under in the subscription status ("Connecting" …).
[[nodiscard]] std::string_view subscription_task_phase_log_name(SubscriptionTaskPhase phase);

// "completed", "failed" and "cancelled": a task in one of them changes no more.
[[nodiscard]] bool is_final_phase(SubscriptionTaskPhase phase);

// The error-kind word of a task's failure: by the error's kind, and for a subscription failure by the
// first rule its text matches (HTTP status, cancellation, rule resources, time-out, DNS, TLS,
// connection, content; "transport" otherwise).
[[nodiscard]] std::string_view subscription_error_kind(const AppError& failure);

// The task's last change. A finished task is left as it is (false). Otherwise it becomes "completed"
// without a failure, "cancelled" when cancellation was requested and it failed, else "failed" with the
// failure's display text as its message; it can no longer be cancelled, a failure records the phase it
// happened in with its code and kind, and the change counter moves on.
[[nodiscard]] bool finish_subscription_task(SubscriptionTask& task, const std::optional<AppError>& failure,
                                            bool cancellation_requested, std::uint64_t elapsed_ms);

[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionListEntry& entry);
// The `list_subscriptions` result.
[[nodiscard]] nlohmann::ordered_json to_json_value(std::span<const SubscriptionListEntry> entries);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionTask& task);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<SubscriptionTaskPhase> {
  using P = SubscriptionTaskPhase;
  static constexpr Word<P> words[] = {
      {"preparing", P::Preparing}, {"connecting", P::Connecting}, {"downloading", P::Downloading},
      {"retrying", P::Retrying},   {"checking", P::Checking},     {"waiting", P::Waiting},
      {"validating", P::Validating}, {"committing", P::Committing}, {"completed", P::Completed},
      {"failed", P::Failed},       {"cancelled", P::Cancelled},
  };
};

}  // namespace brimvale::json
