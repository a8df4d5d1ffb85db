#pragma once
// What the policy generation does with its measurements: which candidates take part (the region and
// cost funnel), how a node's two probe samples merge into one score, the ranking, the choice of at most
// ten nodes that prefers different servers, and the policy handed to the commit.
//
// Pure computations over their inputs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/openai_cost.h"
#include "ai/openai_probe.h"
#include "records/ai_policy.h"
#include "util/rfc3339.h"

namespace brimvale::ai {

inline constexpr std::size_t kMaxTestedCandidates = 300;
inline constexpr std::size_t kMaxSelectedNodes = 10;
inline constexpr std::size_t kMaxNodesPerServer = 2;
inline constexpr std::uint32_t kGeneratedBenchmarkVersion = 2;

// The candidate funnel: how many were extracted, left out by region and by cost, and which are tested
// (at most kMaxTestedCandidates of the eligible ones, in extraction order).
struct CandidateFunnel {
  std::uint64_t extracted = 0;
  std::uint64_t excluded_region = 0;
  std::uint64_t excluded_cost = 0;
  std::uint64_t eligible = 0;
  std::vector<BenchmarkCandidate> tested;
};

// In mode "value" a node fits when its multiplier is known and at most the ceiling (when one is set),
// or, unknown or unlisted, when unknown costs are allowed; in mode "quality" every node fits.
[[nodiscard]] bool within_cost_budget(const ResolvedNodeCosts& costs, std::string_view name);

[[nodiscard]] std::uint64_t count_region_excluded(const std::vector<BenchmarkCandidate>& candidates,
                                                  const std::function<bool(std::string_view)>& supported_region);
[[nodiscard]] std::uint64_t count_cost_excluded(const std::vector<BenchmarkCandidate>& candidates,
                                                const ResolvedNodeCosts& costs,
                                                const std::function<bool(std::string_view)>& supported_region);
[[nodiscard]] CandidateFunnel filter_candidates(std::vector<BenchmarkCandidate> candidates,
                                                const ResolvedNodeCosts& costs,
                                                const std::function<bool(std::string_view)>& supported_region);

// The two samples of one node merged.
struct NodeSampleStats {
  std::uint32_t latency_ms = 0;
  std::uint32_t jitter_ms = 0;
  std::uint64_t connection_successes = 0;
  std::uint64_t connection_samples = 0;
  std::optional<double> multiplier;
  bool operator==(const NodeSampleStats&) const = default;
};

// `first` and `again` are the first check's and the re-test's reports of one node.
[[nodiscard]] NodeSampleStats merge_probe_samples(const NodeProbeResult& first, const NodeProbeResult& again,
                                                  std::optional<double> multiplier);

struct NodeScore {
  double score = 0;
  std::optional<double> quality_score;
  bool operator==(const NodeScore&) const = default;
};
// A percentage with one decimal, with and without the cost part; the quality score is none without a
// connection sample.
[[nodiscard]] NodeScore score_node(const NodeSampleStats& stats);

// Whether a node's re-test keeps it: a target passed in the re-test, and not both robots checks failed.
[[nodiscard]] bool qualifies_after_retest(const NodeProbeResult& first, const NodeProbeResult& again);

struct MeasuredNode {
  OpenAiNodeScore score;
  std::string server_key;
};

// Score descending, then connection samples descending, latency ascending, name by bytes.
void rank_measured_nodes(std::vector<MeasuredNode>& nodes);

// At most `limit` of the ranked nodes, at most kMaxNodesPerServer per server first, then filled up in
// ranking order; in the order taken.
[[nodiscard]] std::vector<MeasuredNode> select_preferred_nodes(const std::vector<MeasuredNode>& ranked,
                                                               std::size_t limit);

// Some chosen node lies on another server than the first-ranked one.
[[nodiscard]] bool has_independent_backup(const std::vector<MeasuredNode>& ranked,
                                          const std::vector<MeasuredNode>& chosen);

// The generated policy. `current` is the profile's policy before the generation: in mode "quality" a
// benchmarked one passes its stability switch on.
struct GeneratedPolicyInput {
  const OpenAiPolicy& current;
  CostMode mode = CostMode::Quality;
  bool auto_maintain = false;
  std::vector<MeasuredNode> chosen;
  bool independent_backup = false;
  std::uint64_t candidate_count = 0;
  std::uint64_t healthy_count = 0;
  Timestamp now;
};
[[nodiscard]] OpenAiPolicy build_generated_policy(GeneratedPolicyInput input);

}  // namespace brimvale::ai
