// Node health, fingerprints, scores, the exit choice and the loop's cadence, on explicit times.

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/openai_stability.h"
#include "ai/stability_health.h"

namespace brimvale::ai {
namespace {

using namespace std::chrono_literals;

// Checks how probe results become a node's record and how scores, verdicts and the exit choice are
// drawn from it. Every time is passed in as an argument, so no test sleeps or depends on the
// clock. A report or a bare sample goes into a NodeHealth first; scoring, the verdict and the exit
// choice then read it as of a given second. Node identity is tested on small YAML profiles, the
// loop's pace on plain time points. The tests share only the helpers below and kT, which is large
// enough that kT - 20 does not wrap in unsigned arithmetic.
constexpr std::uint64_t kT = 1'800'000'000;

// The zero defaults describe a node with no benchmark behind it, which leaves a health record as
// the only source of measurements when a test passes just a name.
OpenAiNodeScore policy_entry(std::string name, std::uint64_t samples = 0, std::uint64_t successes = 0,
                             std::uint32_t latency = 0, std::uint32_t jitter = 0) {
  OpenAiNodeScore entry;
  entry.name = std::move(name);
  entry.connection_samples = samples;
  entry.connection_successes = successes;
  entry.latency_ms = latency;
  entry.jitter_ms = jitter;
  return entry;
}

// With no ceiling and unknown costs not allowed, the map is what a test varies. costs({}) gives no
// node a multiplier; nodes are still scored and ranked then, only without a cost part.
profiles::ResolvedNodeCosts costs(std::map<std::string, std::optional<double>> multipliers,
                                  CostMode mode = CostMode::Quality) {
  return profiles::ResolvedNodeCosts{.mode = mode, .max_multiplier = std::nullopt, .allow_unknown = false,
                                     .multipliers = std::move(multipliers)};
}

ProbeReport report(ProbeState state, std::uint64_t at, std::optional<std::uint64_t> latency = std::nullopt) {
  return ProbeReport{.state = state, .checked_at = at, .latency_ms = latency};
}

TEST(StabilityScore, ABenchmarkedNodeWithoutRecordScoresFromItsBenchmarkAndCost) {
  // The null pointer means no health record, so the benchmark figures are used instead: its 10
  // samples and 300 ms come back unchanged in the candidate.
  const RankedCandidate scored =
      score_stability_candidate(policy_entry("n", 10, 8, 300, 150), nullptr, costs({{"n", 3.0}}), kT);
  // 100 × 39 / 55 is 70.909..., which becomes 70.91 at two decimals. The 1e-9 tolerance requires
  // the returned score itself to be unrounded.
  EXPECT_NEAR(scored.score, 100.0 * 39.0 / 55.0, 1e-9);
  EXPECT_EQ(std::round(scored.score * 100) / 100, 70.91);
  EXPECT_EQ(scored.connection_samples, 10u);
  EXPECT_EQ(scored.latency_ms, 300u);
}

TEST(StabilityScore, LatencySamplesGiveANearestRankP90AndAMedianJitter) {
  NodeHealth health;
  // Nearest rank takes position ceil(0.9 × 4) = 4, so the P90 is 900 itself, not a value
  // interpolated between 300 and 900. The jitter of 600 in the sum below equals 900 − 300, where
  // 300 is the upper of the two middle samples; averaging the middle pair to 210 would give 690.
  for (const std::uint32_t latency : {100u, 120u, 300u, 900u}) {
    apply_node_probe_outcome(health, false, report(ProbeState::Passed, kT, latency), {}, kT, false);
  }
  const RankedCandidate scored = score_stability_candidate(policy_entry("n"), &health, costs({}), kT);
  EXPECT_EQ(scored.latency_ms, 900u);
  // Four passing probes: S = 25 + 7 × 0.7 + 3 × (1 − 600 / 1500), D = 35, no cost part.
  EXPECT_NEAR(scored.score, 100.0 * (25 + 7 * 0.7 + 3 * 0.6) / 55.0, 1e-9);
}

TEST(StabilityRanking, TiesFallToConnectionSamplesThenLatencyThenName) {
  OpenAiPolicy policy;
  // All four have only successes and no cost, so latency alone separates the scores: "fast" leads
  // at 100 ms although "more" has a fifth sample. The three at 200 ms tie; five samples against
  // four put "more" next, and the name orders the last two, which are listed in reverse so that
  // input order cannot pass for sorting.
  policy.selected_nodes = {policy_entry("node-b", 4, 4, 200), policy_entry("node-a", 4, 4, 200),
                           policy_entry("fast", 4, 4, 100), policy_entry("more", 5, 5, 200)};
  const std::vector<std::string> candidates = {"node-b", "node-a", "fast", "more"};
  const auto ranking = rank_stability_candidates(policy, {}, candidates, costs({}), kT);
  std::vector<std::string> names;
  for (const auto& entry : ranking) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fast", "more", "node-a", "node-b"}));
}

TEST(NodeHealthRecords, TwoFailuresHoldANodeOffUntilThreePassesAfterTheHoldOff) {
  NodeHealth health;
  record_node_probe_sample(health, kT, SampleKind::ProbeFailed);
  EXPECT_TRUE(node_health_allows(health, kT + 1)) << "a single failure does not block";
  // Being allowed and being verified are separate questions: after one failure the node may still
  // be used, but it has no positive verdict.
  EXPECT_FALSE(latest_node_probe_verdict(health, kT + 1));
  record_node_probe_sample(health, kT + 10, SampleKind::ProbeFailed);
  // The hold-off runs 300 seconds from the second failure, not from the first: kT + 10 + 300.
  EXPECT_EQ(health.holdoff_until, kT + 310);
  record_node_probe_sample(health, kT + 305, SampleKind::ProbePassed);
  EXPECT_EQ(health.recovery_passes, 0u) << "a pass inside the hold-off is no recovery pass";
  // Only now does the count towards three begin, at 311, 341 and 371. After the second of these
  // the hold-off time is already over, yet the node stays blocked, so elapsed time alone never
  // readmits it.
  record_node_probe_sample(health, kT + 311, SampleKind::ProbePassed);
  record_node_probe_sample(health, kT + 341, SampleKind::ProbePassed);
  EXPECT_FALSE(node_health_allows(health, kT + 341));
  EXPECT_FALSE(latest_node_probe_verdict(health, kT + 341));
  record_node_probe_sample(health, kT + 371, SampleKind::ProbePassed);
  EXPECT_TRUE(node_health_allows(health, kT + 371));
  EXPECT_TRUE(latest_node_probe_verdict(health, kT + 371));
  EXPECT_EQ(health.holdoff_until, kT + 310) << "the hold-off mark stays";

  // The hold-off mark that stayed behind is what makes this differ from the first failure above,
  // which left a fresh node allowed.
  record_node_probe_sample(health, kT + 400, SampleKind::ProbeFailed);
  EXPECT_FALSE(node_health_allows(health, kT + 401)) << "once held off, one failure needs three new passes";
}

TEST(NodeHealthRecords, TheVerdictLastsTwoHundredFortySeconds) {
  NodeHealth health;
  apply_node_probe_outcome(health, false, report(ProbeState::Passed, kT, 50), {}, kT, false);
  // The limit is inclusive: a pass 240 seconds old still counts, one second more and it has
  // lapsed.
  EXPECT_TRUE(latest_node_probe_verdict(health, kT + 240));
  EXPECT_FALSE(latest_node_probe_verdict(health, kT + 241));
}

TEST(NodeHealthRecords, AnUndecidedReportWithdrawsTheVerdictAndAnEmptyApiReportIsNotStored) {
  NodeHealth health;
  const ProbeReport api = report(ProbeState::Passed, kT, 70);
  apply_node_probe_outcome(health, false, report(ProbeState::Passed, kT, 50), api, kT, false);
  ASSERT_TRUE(latest_node_probe_verdict(health, kT));
  // The newer undecided report replaces the earlier pass, while the default-constructed API report
  // leaves the stored one as it was. Storing it would erase the 70 ms result that is compared
  // below.
  apply_node_probe_outcome(health, false, report(ProbeState::HttpUnverified, kT + 5, 60), ProbeReport{}, kT + 5, false);
  EXPECT_FALSE(latest_node_probe_verdict(health, kT + 5));
  EXPECT_EQ(health.openai_api, api);
  EXPECT_EQ(health.chatgpt.state, ProbeState::HttpUnverified);
  apply_node_probe_outcome(health, false, report(ProbeState::Passed, kT + 9, 50), {}, kT + 9, false);
  EXPECT_TRUE(latest_node_probe_verdict(health, kT + 9)) << "never held off: the next pass verifies again";
}

TEST(NodeHealthRecords, PruningKeepsTheNewestNinetyWithinNineHundredSeconds) {
  NodeHealth health;
  // The samples run from kT to kT + 90, so at kT + 100 all are far younger than 900 seconds and
  // only the count limit can remove one. It takes the oldest, leaving kT + 1 in front.
  for (std::uint64_t i = 0; i < 91; ++i) health.samples.push_back({kT + i, true, false});
  prune_node_samples(health, kT + 100);
  ASSERT_EQ(health.samples.size(), 90u);
  EXPECT_EQ(health.samples.front().time, kT + 1);

  NodeHealth aged;
  aged.samples = {{kT, true, false}, {kT + 1, true, false}};
  aged.latencies = {{kT, 10}, {kT + 1, 20}};
  // Here the count is small and age alone decides, for samples and latencies alike: at kT + 901
  // the first entries are 901 seconds old and the second exactly 900.
  prune_node_samples(aged, kT + 901);
  ASSERT_EQ(aged.samples.size(), 1u) << "900 seconds old stays, 901 goes";
  EXPECT_EQ(aged.samples.front().time, kT + 1);
  EXPECT_EQ(aged.latencies.size(), 1u);
}

TEST(NodeFingerprints, ServersCompareByTheirCanonicalHost) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"Example.COM.", "example.com", true},
      {"[2001:db8::1]", "2001:0db8::1", true},
      {"1.2.3.4", "1.2.3.4.", true},
      {"example.com", "example.net", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_server_host(c.a) == normalize_server_host(c.b), c.same) << c.a << " / " << c.b;
  }
  // Entries a and b have the same host but different ports, which is enough for a known identity
  // but not for an identical entry. Entries b and c differ in nothing but the name. Entry d has no
  // server, so it does not share a known identity even with itself.
  const auto fingerprints = build_stability_node_fingerprints(R"(proxies:
  - {name: a, type: ss, server: Example.COM., port: 1}
  - {name: b, type: ss, server: example.com, port: 2}
  - {name: c, type: ss, server: example.com, port: 2}
  - {name: d, type: ss, port: 2}
)");
  ASSERT_TRUE(fingerprints) << fingerprints.error().text;
  EXPECT_TRUE(nodes_share_known_identity(*fingerprints, "a", "b"));
  EXPECT_FALSE(nodes_share_identity(*fingerprints, "a", "b"));
  EXPECT_TRUE(nodes_share_identity(*fingerprints, "b", "c")) << "same entry under another name";
  EXPECT_FALSE(nodes_share_known_identity(*fingerprints, "d", "d")) << "no server, nothing known";
  EXPECT_EQ(build_stability_node_fingerprints("proxies: [").error().text, kFingerprintSourceText);
}

TEST(NodeFingerprints, NamesAndServersAreReadAsTheCoreReadsTheirKeys) {
  const auto fingerprints = build_stability_node_fingerprints(R"(proxies:
  - {Name: a, type: ss, Server: example.com, port: 1}
  - {NAME: b, type: ss, SERVER: Example.COM, port: 2}
  - {NAME: c, type: ss, SERVER: Example.COM, port: 2}
)");
  ASSERT_TRUE(fingerprints) << fingerprints.error().text;
  EXPECT_EQ(fingerprints->size(), 3U);
  EXPECT_TRUE(nodes_share_known_identity(*fingerprints, "a", "b"));
  EXPECT_TRUE(nodes_share_identity(*fingerprints, "b", "c")) << "the name is left out under any of its keys";
  // Two spellings of the name key in one entry leave no single name to file it under, so the whole
  // build fails with a configuration error instead of picking one.
  const auto ambiguous = build_stability_node_fingerprints("proxies:\n  - {Name: a, NAME: b, type: ss, port: 1}\n");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind, AppError::Kind::Config);
}

TEST(NodeFingerprints, AreKeptUnderTheTrimmedNameOfTheFirstEntryThatHasIt) {
  const auto fingerprints = build_stability_node_fingerprints(R"(proxies:
  - {name: " a ", type: ss, server: one.example, port: 1}
  - {name: a, type: ss, server: two.example, port: 1}
  - {name: b, type: ss, server: one.example, port: 2}
)");
  ASSERT_TRUE(fingerprints) << fingerprints.error().text;
  EXPECT_EQ(fingerprints->size(), 2U);
  EXPECT_FALSE(fingerprints->contains(" a "));
  // Only the first entry has b's host, one.example. Had the later "a" replaced it, the host would
  // be two.example and this check would fail.
  EXPECT_TRUE(nodes_share_known_identity(*fingerprints, "a", "b")) << "the padded entry is the node";
}

TEST(ExitChoice, KeepsAFitExitElsePicksTheFirstVerifiedAllowedElseKeepsARankedExit) {
  NodeHealthMap health;
  apply_node_probe_outcome(health["good"], false, report(ProbeState::Passed, kT, 50), {}, kT, false);
  record_node_probe_sample(health["once"], kT, SampleKind::ProbeFailed);
  record_node_probe_sample(health["held"], kT - 20, SampleKind::ProbeFailed);
  // The second failure, at kT - 10, sets the hold-off to kT + 290, so "held" is still blocked when
  // the choice is made at kT.
  record_node_probe_sample(health["held"], kT - 10, SampleKind::ProbeFailed);
  // The verified node is ranked last on purpose: "good" can be chosen only by passing over "held"
  // and "once", which stand above it but are not verified.
  const std::vector<RankedCandidate> ranking = {{"held"}, {"once"}, {"good"}};
  struct Case {
    std::string current;
    bool avoid;
    std::vector<std::string> allowed;
    std::string expected;
  };
  const Case cases[] = {
      {"once", false, {"good"}, "once"},     // one failure, never held off: kept
      {"held", false, {"good"}, "good"},     // held off: the verified allowed node
      {"held", false, {}, "held"},           // nothing verified and allowed: the ranked exit stays
      {"gone", false, {}, "REJECT"},         // not ranked and nothing to pick
      {"once", true, {"good"}, "good"},      // avoided
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_exit_from_ranking(health, ranking, c.current, c.avoid, kT, c.allowed), c.expected) << c.current;
  }
  // Even a verified and allowed current exit is refused when the ranking is empty, since the
  // choice is made among ranked nodes only.
  EXPECT_EQ(choose_exit_from_ranking(health, {}, "good", false, kT, {"good"}), "REJECT");
}

TEST(LoopCadence, SlowWithoutAWatchedExitAndEightSecondsApartWithOne) {
  const SteadyTime start{};
  struct Case {
    std::chrono::seconds took;
    bool watch;
    std::chrono::seconds earliest, deadline;  // after the cycle's end
  };
  // For a watched exit the deadline is the later of start + 8 s and end + 2 s. A one-second cycle
  // leaves 7 s; a seven-second cycle would leave 1 s, so the 2 s minimum applies and both marks
  // coincide.
  const Case cases[] = {
      {1s, false, 30s, 60s},
      {1s, true, 2s, 7s},   // 8 s after the start of a one-second cycle
      {7s, true, 2s, 2s},   // never less than 2 s after the end
  };
  for (const Case& c : cases) {
    const SteadyTime ended = start + c.took;
    // The end comes before the start. Both have the same type, so swapped arguments would compile.
    const CyclePlan plan = plan_next_cycle(ended, start, c.watch);
    EXPECT_EQ(plan.next_earliest, ended + c.earliest);
    EXPECT_EQ(plan.wake_deadline, ended + c.deadline);
  }
  // A pace of its own keeps each duration in its place.
  const CycleCadence quick{.slow_earliest = 1s, .slow_deadline = 5s, .watched_earliest = 100ms, .watched_period = 3s};
  const SteadyTime ended = start + 1s;
  EXPECT_EQ(plan_next_cycle(ended, start, false, quick), (CyclePlan{ended + 1s, ended + 5s}));
  EXPECT_EQ(plan_next_cycle(ended, start, true, quick), (CyclePlan{ended + 100ms, start + 3s}));
  // The cycle took 4 s against a period of 3 s, so start + 3s has already passed and both marks
  // move to 100 ms after the end.
  EXPECT_EQ(plan_next_cycle(start + 4s, start, true, quick), (CyclePlan{start + 4s + 100ms, start + 4s + 100ms}));
}

}  // namespace
}  // namespace brimvale::ai
