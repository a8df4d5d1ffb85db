#pragma once
// The event payloads that are not also a command's record elsewhere: the traffic sample, the session
// resumption status, a subscription's refreshed usage, and the bare values of the small events.
// The lifecycle payload is AppLifecycleStatus (records/lifecycle.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/subscription.h"
#include "util/json_read.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

// The payload of "global-traffic" and the result of `global_traffic_snapshot`.
struct GlobalTrafficSnapshot {
  bool enabled = true;  // true in every sampled snapshot
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<Timestamp> sampled_at;  // written in UTC; none when no sample time is known
  std::vector<std::string> interfaces;  // names of the interfaces measured, in ascending byte order

  bool operator==(const GlobalTrafficSnapshot&) const = default;
};

enum class ResumePhase : std::uint8_t { Idle, Pending, Restoring, WaitingNetwork, Restored, Paused };

// The payload of "session-resume-status" and the result of `get_session_resume_status`.
struct SessionResumeStatus {
  bool unexpected_exit = false;  // the previous session did not end cleanly
  ResumePhase phase = ResumePhase::Idle;
  std::string message;  // one sentence, or empty

  bool operator==(const SessionResumeStatus&) const = default;
};

// The payload of "subscription-usage-updated".
struct SubscriptionUsageUpdate {
  Uuid profile_id;
  // The profile's whole subscription status after the update.
  SubscriptionStatus status;

  bool operator==(const SubscriptionUsageUpdate&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const GlobalTrafficSnapshot& snapshot);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SessionResumeStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionUsageUpdate& update);

// The bare payloads: the string "overview", null, and the stop's outcome.
[[nodiscard]] nlohmann::ordered_json navigate_view_payload();
[[nodiscard]] nlohmann::ordered_json app_update_changed_payload();
[[nodiscard]] nlohmann::ordered_json proxy_stop_finished_payload(bool stopped);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<ResumePhase> {
  static constexpr Word<ResumePhase> words[] = {
      {"idle", ResumePhase::Idle},
      {"pending", ResumePhase::Pending},
      {"restoring", ResumePhase::Restoring},
      {"waiting_network", ResumePhase::WaitingNetwork},
      {"restored", ResumePhase::Restored},
      {"paused", ResumePhase::Paused},
  };
};

}  // namespace brimvale::json
