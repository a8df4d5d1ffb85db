/*
 * Decides which nodes a generated OpenAI policy uses. Candidates are first narrowed by region and
 * cost, then the two probe results of a node are merged into sample statistics and turned into a
 * score. Measured nodes are ranked by that score, and the selection spreads them over servers
 * before the policy is filled in. The functions share no state and do no I/O, so the same input
 * gives the same result as long as the region callback answers consistently.
 */
#include "ai/policy_scoring.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <utility>

namespace brimvale::ai {
namespace {

// The weights are relative: a score is the points reached divided by the weights that apply, 55
// with a measured delay and 45 without, scaled to 100.
constexpr double kConnectionWeight = 25;
constexpr double kDelayWeight = 10;
constexpr double kCostWeight = 20;

double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

// One decimal, halves away from zero.
double percent_one_decimal(double part, double weight) { return std::round(part / weight * 100 * 10) / 10; }

// A missing entry stays distinct from any number, since an unknown cost has its own rule in
// within_cost_budget.
std::optional<double> known_multiplier(const ResolvedNodeCosts& costs, std::string_view name) {
  const auto entry = costs.multipliers.find(std::string(name));
  if (entry == costs.multipliers.end()) return std::nullopt;
  return entry->second;
}

// The latencies of the passed reports among the two, in sample order.
std::vector<std::uint64_t> passed_latencies(const ProbeReport& first, const ProbeReport& again) {
  // A passed report without a latency adds nothing, so a size of 2 means that both runs were
  // measured.
  std::vector<std::uint64_t> out;
  for (const ProbeReport* report : {&first, &again}) {
    if (report->state == ProbeState::Passed && report->latency_ms) out.push_back(*report->latency_ms);
  }
  return out;
}

// Caps instead of wrapping, so a huge latency cannot turn into a small, good-looking one.
std::uint32_t saturated(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

}  // namespace

// Cost excludes nodes only in Value mode. There an unknown multiplier follows allow_unknown, and a
// known one passes when no maximum is set or when it is at most the maximum: with a maximum of
// 1.5, a node at exactly 1.5 stays.
bool within_cost_budget(const ResolvedNodeCosts& costs, std::string_view name) {
  if (costs.mode != CostMode::Value) return true;
  const std::optional<double> multiplier = known_multiplier(costs, name);
  if (!multiplier) return costs.allow_unknown;
  return !costs.max_multiplier || *multiplier <= *costs.max_multiplier;
}

std::uint64_t count_region_excluded(const std::vector<BenchmarkCandidate>& candidates,
                                    const std::function<bool(std::string_view)>& supported_region) {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      candidates, [&](const BenchmarkCandidate& candidate) { return !supported_region(candidate.name); }));
}

std::uint64_t count_cost_excluded(const std::vector<BenchmarkCandidate>& candidates, const ResolvedNodeCosts& costs,
                                  const std::function<bool(std::string_view)>& supported_region) {
  return static_cast<std::uint64_t>(std::ranges::count_if(candidates, [&](const BenchmarkCandidate& candidate) {
    // Counts only nodes that passed the region test, so none is excluded twice. With 100
    // candidates, 30 of them in unsupported regions and 20 others over budget, filter_candidates
    // gets 50 eligible and the unsigned subtraction cannot go below zero.
    return supported_region(candidate.name) && !within_cost_budget(costs, candidate.name);
  }));
}

CandidateFunnel filter_candidates(std::vector<BenchmarkCandidate> candidates, const ResolvedNodeCosts& costs,
                                  const std::function<bool(std::string_view)>& supported_region) {
  CandidateFunnel funnel;
  funnel.extracted = candidates.size();
  funnel.excluded_region = count_region_excluded(candidates, supported_region);
  funnel.excluded_cost = count_cost_excluded(candidates, costs, supported_region);
  funnel.eligible = funnel.extracted - funnel.excluded_region - funnel.excluded_cost;
  for (BenchmarkCandidate& candidate : candidates) {
    // The cap limits only the tested list; eligible still counts the nodes beyond it. Input order
    // decides which are kept.
    if (funnel.tested.size() == kMaxTestedCandidates) break;
    if (supported_region(candidate.name) && within_cost_budget(costs, candidate.name)) {
      // Moves the candidate out of the list, so the counts above, which read the names, have to
      // come first.
      funnel.tested.push_back(std::move(candidate));
    }
  }
  return funnel;
}

NodeSampleStats merge_probe_samples(const NodeProbeResult& first, const NodeProbeResult& again,
                                    std::optional<double> multiplier) {
  NodeSampleStats stats;
  const std::vector<std::uint64_t> chatgpt = passed_latencies(first.chatgpt, again.chatgpt);
  // The slower of the two runs counts. The API latency is used only when ChatGPT gave no latency
  // above zero, and 0 means not measured.
  std::uint64_t latency = chatgpt.empty() ? 0 : std::ranges::max(chatgpt);
  if (latency == 0) {
    const std::vector<std::uint64_t> api = passed_latencies(first.openai_api, again.openai_api);
    latency = api.empty() ? 0 : std::ranges::max(api);
  }
  stats.latency_ms = saturated(latency);
  // Needs both ChatGPT runs: 180 and 240 ms give a latency of 240 and a jitter of 60. With one run
  // the jitter keeps its default.
  if (chatgpt.size() == 2) stats.jitter_ms = saturated(chatgpt[0] > chatgpt[1] ? chatgpt[0] - chatgpt[1] : chatgpt[1] - chatgpt[0]);
  for (const ProbeReport* report : {&first.chatgpt, &again.chatgpt}) {
    if (report->state == ProbeState::Passed) ++stats.connection_successes;
    // Any state other than Passed or Failed is no sample, so one pass beside such a report counts
    // as 1 of 1, not 1 of 2.
    if (report->state == ProbeState::Passed || report->state == ProbeState::Failed) ++stats.connection_samples;
  }
  stats.multiplier = multiplier;
  return stats;
}

// Example: 2 of 2 connections, 300 ms, jitter 150 and multiplier 1 give 25 + (6.3 + 2.7) + 14.14 =
// 48.14 of 55, a score of 87.5; the quality score leaves cost out, 34 of 35, or 97.1. Name,
// latency and sample count are not set here, though rank_measured_nodes compares them.
NodeScore score_node(const NodeSampleStats& stats) {
  const double connection =
      stats.connection_samples > 0
          ? kConnectionWeight * static_cast<double>(stats.connection_successes) / static_cast<double>(stats.connection_samples)
          : 0;
  const bool has_delay = stats.latency_ms > 0;
  const double delay = has_delay ? 7 * clamp_unit(1 - static_cast<double>(stats.latency_ms) / 3000) +
                                       3 * clamp_unit(1 - static_cast<double>(stats.jitter_ms) / 1500)
                                 : 0;
  const bool costed = stats.multiplier && std::isfinite(*stats.multiplier) && *stats.multiplier > 0;
  // An unknown cost earns no points but its weight stays in the divisor, so the example node
  // without a multiplier drops to 34 of 55, or 61.8.
  const double cost = costed ? kCostWeight / std::sqrt(*stats.multiplier + 1) : 0;
  // Unlike cost, an unmeasured delay leaves the divisor too, so it neither helps nor hurts.
  const double delay_weight = has_delay ? kDelayWeight : 0;
  NodeScore out;
  out.score = percent_one_decimal(connection + delay + cost, kConnectionWeight + delay_weight + kCostWeight);
  if (stats.connection_samples > 0) {
    out.quality_score = percent_one_decimal(connection + delay, kConnectionWeight + delay_weight);
  }
  return out;
}

// The retest must reach ChatGPT or the API. Two failed ChatGPT probes rule the node out even if
// the API passed, while a first failure followed by a pass is forgiven.
bool qualifies_after_retest(const NodeProbeResult& first, const NodeProbeResult& again) {
  const bool passed = again.chatgpt.state == ProbeState::Passed || again.openai_api.state == ProbeState::Passed;
  const bool robots_failed_twice =
      first.chatgpt.state == ProbeState::Failed && again.chatgpt.state == ProbeState::Failed;
  return passed && !robots_failed_twice;
}

void rank_measured_nodes(std::vector<MeasuredNode>& nodes) {
  std::ranges::stable_sort(nodes, [](const MeasuredNode& a, const MeasuredNode& b) {
    // std::strong_order orders every floating-point value, NaN included, which keeps the
    // comparison valid for the sort. Ties go to more samples, then lower latency, then name.
    if (const auto order = std::strong_order(a.score.score, b.score.score); order != 0) return order > 0;
    if (a.score.connection_samples != b.score.connection_samples) {
      return a.score.connection_samples > b.score.connection_samples;
    }
    if (a.score.latency_ms != b.score.latency_ms) return a.score.latency_ms < b.score.latency_ms;
    return a.score.name < b.score.name;
  });
}

std::vector<MeasuredNode> select_preferred_nodes(const std::vector<MeasuredNode>& ranked, std::size_t limit) {
  std::vector<MeasuredNode> chosen;
  std::vector<bool> taken(ranked.size(), false);
  std::map<std::string_view, std::size_t> per_server;
  // The first pass takes nodes in rank order but at most kMaxNodesPerServer from one server, so
  // that a single server does not fill the list.
  for (std::size_t i = 0; i < ranked.size() && chosen.size() < limit; ++i) {
    std::size_t& count = per_server[ranked[i].server_key];
    if (count >= kMaxNodesPerServer) continue;
    ++count;
    taken[i] = true;
    chosen.push_back(ranked[i]);
  }
  // The second pass fills places still free with the skipped nodes, now without the server cap.
  // They are appended, so the result may depart from rank order.
  for (std::size_t i = 0; i < ranked.size() && chosen.size() < limit; ++i) {
    if (!taken[i]) chosen.push_back(ranked[i]);
  }
  return chosen;
}

// True when a chosen node sits on another server than the top-ranked one, so losing that server
// leaves an alternative.
bool has_independent_backup(const std::vector<MeasuredNode>& ranked, const std::vector<MeasuredNode>& chosen) {
  if (ranked.empty()) return false;
  return std::ranges::any_of(chosen,
                             [&](const MeasuredNode& node) { return node.server_key != ranked.front().server_key; });
}

OpenAiPolicy build_generated_policy(GeneratedPolicyInput input) {
  OpenAiPolicy policy;
  policy.enabled = true;
  // The stability setting carries over only in Quality mode and only from a policy that was
  // benchmarked before; otherwise it starts off.
  policy.stability_enabled = input.mode == CostMode::Quality && input.current.last_benchmarked_at
                                 ? input.current.stability_enabled
                                 : false;
  policy.auto_maintain = input.auto_maintain;
  policy.max_nodes = static_cast<std::uint8_t>(kMaxSelectedNodes);
  for (MeasuredNode& node : input.chosen) policy.selected_nodes.push_back(std::move(node.score));
  policy.candidate_count = input.candidate_count;
  policy.healthy_count = input.healthy_count;
  policy.last_benchmarked_at = input.now;
  policy.benchmark_version = kGeneratedBenchmarkVersion;
  policy.independent_backup = input.independent_backup;
  // Carried over so the policy is complete; the commit replaces both with the stored values.
  policy.costs = input.current.costs;
  policy.manual_selection = input.current.manual_selection;
  return policy;
}

}  // namespace brimvale::ai
