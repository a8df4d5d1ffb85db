#pragma once
// A profile's AI failover policy with the benchmark scores it keeps (stored as `openaiPolicy` in the
// profile record and in each revision), and the snapshot of the policy generation task. The readers
// skip unknown keys, so records written by a newer version still read.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/cost.h"
#include "util/json_read.h"
#include "util/result.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

// The benchmark result of one node.
struct OpenAiNodeScore {
  std::string name;
  std::uint32_t latency_ms = 0;
  std::uint32_t jitter_ms = 0;
  std::optional<double> bandwidth_mbps;
  double score = 0;
  Timestamp checked_at;
  std::uint64_t connection_samples = 0;
  std::uint64_t connection_successes = 0;
  std::optional<double> quality_score;
  bool operator==(const OpenAiNodeScore&) const = default;
};

inline constexpr std::uint8_t kDefaultMaxNodes = 10;
inline constexpr std::uint32_t kDefaultBenchmarkVersion = 1;

// A value-initialised policy is the default one: off, no nodes, `maxNodes` 10, `benchmarkVersion` 1.
struct OpenAiPolicy {
  bool stability_enabled = false;
  bool enabled = false;
  bool auto_maintain = false;
  std::uint8_t max_nodes = kDefaultMaxNodes;
  std::vector<OpenAiNodeScore> selected_nodes;  // in policy order, as stored
  std::uint64_t candidate_count = 0;
  std::uint64_t healthy_count = 0;
  std::optional<Timestamp> last_benchmarked_at;
  std::uint32_t benchmark_version = kDefaultBenchmarkVersion;
  bool independent_backup = false;

  // Companions kept in their own documents (`openai-costs.json`, `openai-selection.json`) and attached
  // by the profile loaders; never read or written with the policy.
  CostPreferences costs;
  std::optional<std::string> manual_selection;  // the node name chosen by hand
  // Why the costs could not be loaded; `costs` then holds the defaults, which only a use that needs
  // no costs (a profile in manual mode) may go on with.
  std::optional<AppError> costs_unreadable;

  bool operator==(const OpenAiPolicy&) const = default;
};

// The candidate funnel of one generation, each a count of nodes.
struct PolicyDiagnostics {
  std::uint64_t extracted = 0;
  std::uint64_t excluded_region = 0;
  std::uint64_t excluded_cost = 0;
  std::uint64_t eligible = 0;
  std::uint64_t tested = 0;
  std::optional<std::uint64_t> reachable;
  std::optional<std::uint64_t> quality_passed;
  std::optional<std::uint64_t> selected;
  bool operator==(const PolicyDiagnostics&) const = default;
};

enum class PolicyTaskPhase : std::uint8_t { Idle, Preparing, Checking, Rechecking, Applying, Completed, Failed, Cancelled };

// What became of the AI exit after a generation.
enum class OutletState : std::uint8_t { Confirmed, Manual, Saved, Waiting, Unverified };

// The result of `get_openai_policy_task`, `start_openai_policy_generation` and
// `cancel_openai_policy_generation`.
struct OpenAiPolicyTask {
  std::optional<OutletState> outlet;
  bool running = false;
  std::optional<Uuid> profile_id;
  PolicyTaskPhase phase = PolicyTaskPhase::Idle;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string message;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<std::string> error;
  std::optional<OpenAiPolicy> result;
  std::optional<PolicyDiagnostics> diagnostics;
  bool operator==(const OpenAiPolicyTask&) const = default;
};

// One `openaiPolicy` value as stored text (the profile and revision readers embed the record itself).
[[nodiscard]] Result<OpenAiPolicy> deserialize_openai_policy(std::string_view text);

// An Io error when a score or bandwidth is not finite: the profile and revision writers check this
// before writing, since the null the writer would put there does not read back.
[[nodiscard]] Result<void> require_finite_numbers(const OpenAiPolicy& policy);

// Keys in table order; the policy without its companions.
[[nodiscard]] nlohmann::ordered_json to_json_value(const OpenAiNodeScore& score);
[[nodiscard]] nlohmann::ordered_json to_json_value(const OpenAiPolicy& policy);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PolicyDiagnostics& diagnostics);
[[nodiscard]] nlohmann::ordered_json to_json_value(const OpenAiPolicyTask& task);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<PolicyTaskPhase> {
  static constexpr Word<PolicyTaskPhase> words[] = {
      {"idle", PolicyTaskPhase::Idle},           {"preparing", PolicyTaskPhase::Preparing},
      {"checking", PolicyTaskPhase::Checking},   {"rechecking", PolicyTaskPhase::Rechecking},
      {"applying", PolicyTaskPhase::Applying},   {"completed", PolicyTaskPhase::Completed},
      {"failed", PolicyTaskPhase::Failed},       {"cancelled", PolicyTaskPhase::Cancelled},
  };
};

template <>
struct Words<OutletState> {
  static constexpr Word<OutletState> words[] = {
      {"confirmed", OutletState::Confirmed}, {"manual", OutletState::Manual},
      {"saved", OutletState::Saved},         {"waiting", OutletState::Waiting},
      {"unverified", OutletState::Unverified},
  };
};

template <>
struct Record<OpenAiNodeScore> {
  using T = OpenAiNodeScore;
  static constexpr std::string_view name = "OpenAiNodeScore";
  static constexpr FieldSpec fields[] = {
      required<&T::name>("name"),
      required<&T::latency_ms>("latencyMs"),
      required<&T::jitter_ms>("jitterMs"),
      optional<&T::bandwidth_mbps>("bandwidthMbps"),
      required<&T::score>("score"),
      required<&T::checked_at>("checkedAt"),
      with_default<&T::connection_samples>("connectionSamples"),
      with_default<&T::connection_successes>("connectionSuccesses"),
      with_default<&T::quality_score>("qualityScore"),
  };
};

template <>
struct Record<OpenAiPolicy> {
  using T = OpenAiPolicy;
  static constexpr std::string_view name = "OpenAiPolicy";
  static constexpr FieldSpec fields[] = {
      with_default<&T::stability_enabled>("stabilityEnabled"),
      with_default<&T::enabled>("enabled"),
      with_default<&T::auto_maintain>("autoMaintain"),
      with_default<&T::max_nodes, kDefaultMaxNodes>("maxNodes"),
      with_default<&T::selected_nodes>("selectedNodes"),
      with_default<&T::candidate_count>("candidateCount"),
      with_default<&T::healthy_count>("healthyCount"),
      with_default<&T::last_benchmarked_at>("lastBenchmarkedAt"),
      with_default<&T::benchmark_version, kDefaultBenchmarkVersion>("benchmarkVersion"),
      with_default<&T::independent_backup>("independentBackup"),
  };
};

}  // namespace brimvale::json
