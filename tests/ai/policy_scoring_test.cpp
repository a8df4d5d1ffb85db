// The generation's funnel, the merge of two samples into a score, the ranking and the choice of nodes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/policy_scoring.h"

namespace brimvale::ai {
namespace {

// checked_at is fixed at 1: these reports describe checks that ran, and the expected figures do
// not depend on when.
ProbeReport passed(std::uint64_t latency) { return ProbeReport{.state = ProbeState::Passed, .checked_at = 1, .latency_ms = latency}; }
// A check that ran but measured no latency, for the outcomes other than passed.
ProbeReport state(ProbeState value) { return ProbeReport{.state = value, .checked_at = 1, .latency_ms = std::nullopt}; }

NodeProbeResult sample(ProbeReport chatgpt, ProbeReport api) {
  return NodeProbeResult{.name = "n", .chatgpt = chatgpt, .openai_api = api};
}

// Each case takes one node's first sample and its re-test through the three steps in turn: whether
// the node qualifies, how the samples merge, and what the merged figures score. The score is
// computed from the actual merge, so a wrong merge can make both comparisons fail.
TEST(PolicyScoring, TwoSamplesMergeIntoTheScoreWithAndWithoutCost) {
  struct Case {
    const char* label;
    NodeProbeResult first;
    NodeProbeResult again;
    std::optional<double> multiplier;
    bool qualifies;
    NodeSampleStats stats;
    NodeScore score;
  };
  const ProbeReport failed = state(ProbeState::Failed);
  const ProbeReport unverified = state(ProbeState::HttpUnverified);
  // In order, the expected figures are latency, spread, robots passes, robots checks that count,
  // and multiplier. Passes at 200 and 300 ms give 300, 100, 2, 2. With no robots pass the latency
  // comes from the API, so 120 and 180 ms give 180 and no spread. An unverified or unknown robots
  // check is not a sample, while a failed one is. In the case without a single sample the second
  // score is absent.
  const std::vector<Case> cases = {
      {"both robots checks passed at 200 and 300 ms, multiplier 1", sample(passed(200), passed(50)),
       sample(passed(300), passed(60)), 1.0, true, NodeSampleStats{300, 100, 2, 2, 1.0}, NodeScore{87.7, 97.4}},
      {"robots unverified twice, the API passed twice: no connection sample", sample(unverified, passed(120)),
       sample(unverified, passed(180)), std::nullopt, true, NodeSampleStats{180, 0, 0, 0, std::nullopt},
       NodeScore{17.4, std::nullopt}},
      {"robots failed twice, the API passed twice: refused", sample(failed, passed(100)), sample(failed, passed(100)),
       std::nullopt, false, NodeSampleStats{100, 0, 0, 2, std::nullopt}, NodeScore{17.8, 27.9}},
      {"one robots pass, no latency anywhere else: no delay part", sample(passed(0), failed), sample(failed, failed),
       4.0, false, NodeSampleStats{0, 0, 1, 2, 4.0}, NodeScore{47.7, 50.0}},
      {"the re-test passes only the robots check after an unknown first", sample(state(ProbeState::Unknown), passed(90)),
       sample(passed(400), failed), std::nullopt, true, NodeSampleStats{400, 0, 1, 1, std::nullopt},
       NodeScore{61.9, 97.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(qualifies_after_retest(c.first, c.again), c.qualifies);
    const NodeSampleStats stats = merge_probe_samples(c.first, c.again, c.multiplier);
    EXPECT_EQ(stats, c.stats);
    EXPECT_EQ(score_node(stats), c.score);
  }
}

// By default a node has two samples and 100 ms, so a test names just the figures it wants to vary.
MeasuredNode measured(std::string name, std::string server, double score, std::uint64_t samples = 2,
                      std::uint32_t latency = 100) {
  OpenAiNodeScore entry;
  entry.name = std::move(name);
  entry.score = score;
  entry.connection_samples = samples;
  entry.latency_ms = latency;
  return MeasuredNode{.score = entry, .server_key = std::move(server)};
}

// Reduces the nodes to their names in the given order, so one comparison covers both the choice
// and its order.
std::vector<std::string> names(const std::vector<MeasuredNode>& nodes) {
  std::vector<std::string> out;
  for (const MeasuredNode& node : nodes) out.push_back(node.score.name);
  return out;
}

TEST(PolicyScoring, TheRankingBreaksTiesBySamplesLatencyAndName) {
  std::vector<MeasuredNode> nodes = {measured("b", "s", 80, 2, 100), measured("a", "s", 80, 2, 100),
                                     measured("c", "s", 80, 1, 10),  measured("d", "s", 80, 2, 50),
                                     measured("e", "s", 90, 0, 900)};
  // The score decides first, so e leads with 90 although it has no samples. Among the nodes at 80,
  // c has one sample and comes last despite its 10 ms; d then wins on 50 ms against 100. Nodes a
  // and b tie in everything else, and a moves ahead of b although it was given second.
  rank_measured_nodes(nodes);
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"e", "d", "a", "b", "c"}));
}

TEST(PolicyScoring, TheChoiceTakesTwoPerServerFirstThenFillsUp) {
  std::vector<MeasuredNode> ranked;
  // Four nodes on one server score 99 to 96, ahead of six nodes on servers of their own at 89 to
  // 84. By score alone, the first four places would all hang on a single server.
  for (int i = 1; i <= 4; ++i) ranked.push_back(measured("top" + std::to_string(i), "one.example", 100 - i));
  for (int i = 1; i <= 6; ++i) ranked.push_back(measured("other" + std::to_string(i), "host" + std::to_string(i), 90 - i));
  const std::vector<MeasuredNode> chosen = select_preferred_nodes(ranked, kMaxSelectedNodes);
  // The first pass takes top1, top2 and the six others, which makes eight. The two free places go
  // to top3 and top4, which stay at the end although they score higher than the others.
  EXPECT_EQ(names(chosen), (std::vector<std::string>{"top1", "top2", "other1", "other2", "other3", "other4", "other5",
                                                     "other6", "top3", "top4"}));
  // The choice spans more than one server, so a node on another server is there if the first
  // server goes down.
  EXPECT_TRUE(has_independent_backup(ranked, chosen));
  // An eleventh node on a server of its own goes before the third of the first server, and the limit holds.
  ranked.push_back(measured("eleventh", "host9", 10));
  // Index 8 is the ninth place, right after the first pass used to end. The new node takes it
  // despite its score of 10, top3 gets the last place and top4 drops out.
  EXPECT_EQ(names(select_preferred_nodes(ranked, kMaxSelectedNodes)).at(8), "eleventh");
  EXPECT_EQ(select_preferred_nodes(ranked, kMaxSelectedNodes).size(), 10U);

  const std::vector<MeasuredNode> one_server = {measured("x", "same", 9), measured("y", "same", 8),
                                                measured("z", "same", 7)};
  // The limit of two per server sets the order and does not cut the list: z is still taken because
  // places are free.
  const std::vector<MeasuredNode> all_same = select_preferred_nodes(one_server, kMaxSelectedNodes);
  EXPECT_EQ(names(all_same), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_FALSE(has_independent_backup(one_server, all_same));
  // A single chosen node has nothing to fall back on, so it cannot have an independent backup
  // either.
  EXPECT_FALSE(has_independent_backup(one_server, {one_server.front()}));
}

TEST(PolicyScoring, TheFunnelCountsRegionAndCostAndTestsAtMostThreeHundred) {
  // Replaces the region check with a simple rule: names starting with "xx" are outside the
  // supported regions.
  const auto supported = [](std::string_view name) { return !name.starts_with("xx"); };
  std::vector<BenchmarkCandidate> many;
  for (int i = 0; i < 350; ++i) many.push_back({"node" + std::to_string(i), "s" + std::to_string(i), "node" + std::to_string(i)});
  many.push_back({"xx outside", "s", "xx outside"});
  // Of 351 candidates one falls to the region check and 350 remain. The cut to 300 keeps the input
  // order, so node0 to node299 are tested, while `eligible` still reports the number before the
  // cut.
  const CandidateFunnel big = filter_candidates(many, ResolvedNodeCosts{}, supported);
  EXPECT_EQ(big.extracted, 351U);
  EXPECT_EQ(big.excluded_region, 1U);
  EXPECT_EQ(big.eligible, 350U);
  ASSERT_EQ(big.tested.size(), 300U);
  EXPECT_EQ(big.tested.front().name, "node0");
  EXPECT_EQ(big.tested.back().name, "node299");

  const std::vector<BenchmarkCandidate> priced = {{"cheap", "a", "cheap"},
                                                  {"dear", "b", "dear"},
                                                  {"unknown", "c", "unknown"},
                                                  {"unlisted", "d", "unlisted"},
                                                  {"xx dear", "e", "xx dear"}};
  ResolvedNodeCosts value{.mode = CostMode::Value, .max_multiplier = 1.0, .allow_unknown = false, .multipliers = {}};
  // "unlisted" is left out of the map on purpose: a missing entry must count the same as an entry
  // without a value.
  value.multipliers = {{"cheap", 1.0}, {"dear", 1.5}, {"unknown", std::nullopt}, {"xx dear", 3.0}};
  const CandidateFunnel by_value = filter_candidates(priced, value, supported);
  // "xx dear" fails on region and would fail on cost at 3.0 as well, but it is counted once, under
  // region. One region, three cost and one tested candidate add up to the five given. "cheap" at
  // exactly 1.0 passes, so the ceiling itself is allowed.
  EXPECT_EQ(by_value.excluded_region, 1U);
  EXPECT_EQ(by_value.excluded_cost, 3U) << "1.5 over the ceiling, an unknown and an unlisted multiplier";
  EXPECT_EQ(by_value.tested, (std::vector<BenchmarkCandidate>{{"cheap", "a", "cheap"}}));

  value.allow_unknown = true;
  // With unknown multipliers allowed, "unknown" and "unlisted" pass, and "dear" at 1.5 is the one
  // left over the ceiling.
  EXPECT_EQ(filter_candidates(priced, value, supported).excluded_cost, 1U);
  // Keeps the ceiling of 1.0 and forbids unknown multipliers again, so the zero below shows that
  // quality mode by itself switches the cost filter off.
  ResolvedNodeCosts quality = value;
  quality.mode = CostMode::Quality;
  quality.allow_unknown = false;
  EXPECT_EQ(filter_candidates(priced, quality, supported).excluded_cost, 0U);
}

}  // namespace
}  // namespace brimvale::ai
