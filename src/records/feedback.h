#pragma once
// The connection-feedback record: progress and health of the last start, switch or recheck, the
// result of `connection_feedback` and `recheck_connection` and the payload of "connection-feedback".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/command_error.h"
#include "records/enums.h"
#include "records/network.h"
#include "util/json_read.h"

namespace brimvale {

enum class FeedbackPhase : std::uint8_t {
  Idle,
  Validating,
  Starting,
  Applying,
  TunInterface,
  TunRoute,
  TunDns,
  TunInternet,
  Enabled,
  Failed,
};

// The result of the reachability checks.
enum class FeedbackHealth : std::uint8_t { Unchecked, Checking, Healthy, Partial, Unavailable };

// The name logs and diagnostics give a phase: "Idle", "TunInterface", ...
[[nodiscard]] std::string_view feedback_phase_log_name(FeedbackPhase phase);

struct ConnectionFeedbackSnapshot {
  std::uint64_t revision = 0;   // raised on every change; the page drops an older one
  std::uint64_t operation = 0;  // grows with each new start, switch or recheck
  FeedbackPhase phase = FeedbackPhase::Idle;
  NetworkMode mode = NetworkMode::Manual;
  FeedbackHealth health = FeedbackHealth::Unchecked;
  bool retrying = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<UserMessage> issue;
  std::vector<ProbeCheck> checks;  // of the last health check; empty before any

  bool operator==(const ConnectionFeedbackSnapshot&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const ConnectionFeedbackSnapshot& snapshot);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<FeedbackPhase> {
  static constexpr Word<FeedbackPhase> words[] = {
      {"idle", FeedbackPhase::Idle},
      {"validating", FeedbackPhase::Validating},
      {"starting", FeedbackPhase::Starting},
      {"applying", FeedbackPhase::Applying},
      {"tun_interface", FeedbackPhase::TunInterface},
      {"tun_route", FeedbackPhase::TunRoute},
      {"tun_dns", FeedbackPhase::TunDns},
      {"tun_internet", FeedbackPhase::TunInternet},
      {"enabled", FeedbackPhase::Enabled},
      {"failed", FeedbackPhase::Failed},
  };
};

template <>
struct Words<FeedbackHealth> {
  static constexpr Word<FeedbackHealth> words[] = {
      {"unchecked", FeedbackHealth::Unchecked},
      {"checking", FeedbackHealth::Checking},
      {"healthy", FeedbackHealth::Healthy},
      {"partial", FeedbackHealth::Partial},
      {"unavailable", FeedbackHealth::Unavailable},
  };
};

}  // namespace brimvale::json
