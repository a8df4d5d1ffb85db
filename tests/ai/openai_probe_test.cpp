// The reachability checks against the fake core: how each answer is classified, how many checks the
// core holds at once, and what a list check keeps at its cut.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/openai_probe.h"
#include "core/mihomo_api.h"
#include "support/fake_core_harness.h"
#include "util/task_runtime.h"

namespace brimvale::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The API address is also a key in the fake core's script: the full-pass test uses it to give n0 a
// separate answer for that target.
const ProbeTargets kTargets{.chatgpt_url = "http://127.0.0.1:9/robots.txt",
                            .openai_api_url = "http://127.0.0.1:9/v1/models"};

// Node i listens on port i + 1, so no node gets port 0. A count of 3 gives n0, n1 and n2 on ports
// 1 to 3. The doubled braces are fmt's escape for the literal braces of the YAML map.
std::string config_with_nodes(std::size_t count) {
  std::string yaml = "mode: rule\nproxies:\n";
  for (std::size_t i = 0; i < count; ++i)
    yaml += fmt::format("  - {{name: n{}, type: socks5, server: 127.0.0.1, port: {}}}\n", i, i + 1);
  return yaml + "rules:\n  - MATCH,DIRECT\n";
}

class ReachabilityProbes : public ::testing::Test {
 protected:
  // Each core gets a folder of its own, so its journal holds only its own entries.
  void start(json control, std::size_t nodes = 3) {
    // Health checks are off so that the delay entries counted by delay_tests come from the probes
    // under test.
    control["healthChecks"] = false;
    // The old core goes down before the next one is started. Its folder stays in dirs_ until the
    // test ends.
    core_.reset();
    dirs_.push_back(std::make_unique<fake_core::TempDir>());
    core_ = std::make_unique<fake_core::RunningCore>(*dirs_.back(), config_with_nodes(nodes), control);
  }

  // Takes the port as an argument instead of reading it from core_, so a test can aim at a port
  // where no controller listens. The clock is the real one, which makes checked_at nonzero for a
  // check that ran.
  [[nodiscard]] ProbeContext context(int port) {
    auto client = core::new_controller_client(runtime_, static_cast<std::uint16_t>(port),
                                              fake_core::RunningCore::kSecret, 10s, false);
    return ProbeContext{.client = std::move(*client), .targets = kTargets, .clock = &system_clock()};
  }

  // Blocks the test thread until one check of one target is done. It reads the port from core_, so
  // start must have run first.
  ProbeReport probe(std::string node, Target target = Target::Chatgpt) {
    return *runtime_.block_on(probe_openai_target(context(core_->controller_port()), std::move(node), target, kQuickProbe));
  }

  // The delay tests of the journal: how many, and the most the core held at once.
  [[nodiscard]] std::pair<std::size_t, std::int64_t> delay_tests() const {
    // Reads the journal of the current core. Since start brings up a new core in a new folder,
    // both figures begin at zero after each start; within one test, later counts must be compared
    // with an earlier one.
    std::size_t count = 0;
    std::int64_t most = 0;
    for (const json& entry : core_->journal()) {
      if (entry["kind"] != "delay") continue;
      ++count;
      // The entry records how many tests were in flight, so the largest value seen is the peak for
      // this core.
      most = std::max(most, entry["inFlight"].get<std::int64_t>());
    }
    return {count, most};
  }

  // Declared before core_, so the core is destroyed first and its folder still exists while it
  // shuts down.
  std::vector<std::unique_ptr<fake_core::TempDir>> dirs_;
  TaskRuntime runtime_;
  std::unique_ptr<fake_core::RunningCore> core_;
};

TEST_F(ReachabilityProbes, AnswersAreClassifiedAsTheCoreAndItsPerUrlRecordTellThem) {
  json nodes = {
      {"n0", {{"delay", 40}, {"status", 200}}},
      {"n1", {{"delay", 40}, {"status", 403}}},  // reached, but the target answered the wrong status
      {"n2", {{"result", "error"}}},
      {"n5", {{"delay", 30}, {"urlRecord", false}}},  // a delay answer the core keeps no record of
      {"n6", {{"delay", 30}, {"status", 403}, {"urlRecord", false}}},
  };
  // The route for n3 answers 503 once and then steps aside, so the repeated request reaches a real
  // delay test. The route for n4 has no such limit and answers 500 to whatever is asked.
  start({{"nodes", nodes},
         {"routes", json::array({{{"path", "/proxies/n3/delay"}, {"status", 503}, {"body", R"({"message":"x"})"}, {"times", 1}},
                                 {{"path", "/proxies/n4/delay"}, {"status", 500}, {"body", R"({"message":"x"})"}}})}},
        7);
  const ProbeReport reached = probe("n0");
  EXPECT_EQ(reached.state, ProbeState::Passed);
  EXPECT_EQ(reached.latency_ms, 40u);
  EXPECT_NE(reached.checked_at, 0u);
  EXPECT_EQ(probe("n1").state, ProbeState::HttpUnverified) << "a 200 whose status missed is not passed";
  EXPECT_EQ(probe("n2").state, ProbeState::Failed);
  const ProbeReport unrecorded = probe("n5");
  EXPECT_EQ(unrecorded.state, ProbeState::Passed) << "a delay answer without a per-URL record";
  EXPECT_EQ(unrecorded.latency_ms, 30u);
  EXPECT_EQ(probe("n6").state, ProbeState::Passed) << "without a record nothing says the status missed";
  // The second request no longer carries the expected status, so its delay shows that the node is
  // reachable but not that the target answered 200. That is why a latency is present while the
  // state stays HttpUnverified.
  const ProbeReport retried = probe("n3");
  EXPECT_EQ(retried.state, ProbeState::HttpUnverified) << "503, then a delay without the expected status";
  EXPECT_TRUE(retried.latency_ms.has_value());
  // The probes above already left delay entries in this journal, so the check for n4 compares
  // against the count taken here.
  const std::size_t before = delay_tests().first;
  const ProbeReport refused = probe("n4");
  EXPECT_EQ(refused.state, ProbeState::Unknown);
  EXPECT_FALSE(refused.latency_ms);
  std::size_t asked = 0;
  for (const json& entry : core_->journal())
    if (entry["kind"] == "request" && entry["target"].get<std::string>().starts_with("/proxies/n4/delay")) ++asked;
  EXPECT_EQ(asked, 1u) << "no second request after another status";
  EXPECT_EQ(delay_tests().first, before) << "the scripted answer ran no test";

  // Takes the first request for n0 from the journal; its query must carry the expected status and
  // the 2500 ms limit that kQuickProbe asks for.
  const std::string requested = [&] {
    for (const json& entry : core_->journal())
      if (entry["kind"] == "request" && entry["target"].get<std::string>().starts_with("/proxies/n0/delay"))
        return entry["target"].get<std::string>();
    return std::string();
  }();
  EXPECT_NE(requested.find("expected=200"), std::string::npos) << requested;
  EXPECT_NE(requested.find("timeout=2500"), std::string::npos) << requested;
}

TEST_F(ReachabilityProbes, WithoutAControllerEveryCheckIsUnknown) {
  // start was not called, so core_ is null and the probe helper cannot be used. The context is
  // built on a free port instead.
  const ProbeReport report = *runtime_.block_on(
      probe_openai_target(context(fake_core::free_port()), "n0", Target::OpenaiApi, kQuickProbe));
  EXPECT_EQ(report.state, ProbeState::Unknown);
  EXPECT_FALSE(report.latency_ms);
}

TEST_F(ReachabilityProbes, ADeepStepHoldsAtMostEightTestsAndKeepsOnlyWhatFinishedByTheCut) {
  // Every test takes two seconds: three backups at a time cannot all finish within 6.5 seconds.
  start({{"defaultNode", {{"delay", 2000}, {"status", 200}}}}, 11);
  std::vector<std::string> backups;
  for (int i = 1; i <= 10; ++i) backups.push_back(fmt::format("n{}", i));
  // Node n0 is the selected exit and n1 to n10 are the backups, which is why the core was given 11
  // nodes. The flag asks for the deep check of both targets.
  const FirstQuickStep step =
      *runtime_.block_on(first_quick_step(context(core_->controller_port()), "n0", true, backups));
  ASSERT_TRUE(step.selected);
  EXPECT_EQ(step.selected->chatgpt.state, ProbeState::Passed);
  EXPECT_NE(step.selected->openai_api.checked_at, 0u) << "a deep check asks the model list too";
  // Three at a time at two seconds each finish at about 2, 4 and 6 seconds, so at most nine of the
  // ten are done by the cut at 6.5 seconds.
  EXPECT_LT(step.backups.size(), 10u);
  // Backups caught by the cut are left out of the result, not listed as unknown or failed.
  for (const NodeProbeResult& result : step.backups) EXPECT_EQ(result.chatgpt.state, ProbeState::Passed);
  // Three backups with two targets each make 6 tests, and the two targets of the selected node
  // bring the peak to 8. Without a selected node the limit further down is 6.
  EXPECT_LE(delay_tests().second, 8);

  // A new core starts with an empty journal, so the peak of the first step cannot leak into the
  // second measurement.
  start({{"defaultNode", {{"delay", 2000}, {"status", 200}}}}, 11);
  const FirstQuickStep backups_only =
      *runtime_.block_on(first_quick_step(context(core_->controller_port()), std::nullopt, true, backups));
  EXPECT_FALSE(backups_only.selected);
  EXPECT_LT(backups_only.backups.size(), 10u);
  EXPECT_LE(delay_tests().second, 6);
}

TEST_F(ReachabilityProbes, TheSecondStepChecksOnlyTheBackupsLeftWhenNoneHadPassed) {
  start({{"nodes", {{"n0", {{"result", "error"}}}, {"n1", {{"result", "error"}}}}},
         {"defaultNode", {{"delay", 20}, {"status", 200}}}},
        4);
  const ProbeContext probes = context(core_->controller_port());
  // A hand-made result of the first step: n1 was tried and failed. The second step must skip it
  // and go on with n2 and n3.
  const std::vector<NodeProbeResult> first = {{.name = "n1", .chatgpt = {ProbeState::Failed, 1, {}}, .openai_api = {}}};
  const SecondQuickStep second = *runtime_.block_on(second_quick_step(probes, "n0", {"n1", "n2", "n3"}, first));
  EXPECT_EQ(second.selected_chatgpt.state, ProbeState::Failed);
  std::vector<std::string> names;
  for (const NodeProbeResult& result : second.backups) {
    names.push_back(result.name);
    EXPECT_EQ(result.openai_api, ProbeReport{}) << "plain checks ask the robots file alone";
  }
  // The backups finish in no fixed order, so the names are sorted before the comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"n2", "n3"}));

  // One backup that passed in the first step is enough: the second step then checks no more
  // backups and tests the exit n0 alone.
  const std::vector<NodeProbeResult> passed = {{.name = "n2", .chatgpt = {ProbeState::Passed, 1, 5}, .openai_api = {}}};
  const auto before = delay_tests().first;
  const SecondQuickStep only_exit = *runtime_.block_on(second_quick_step(probes, "n0", {"n1", "n2", "n3"}, passed));
  EXPECT_TRUE(only_exit.backups.empty());
  EXPECT_EQ(delay_tests().first, before + 2) << "the exit's test and its retry without the status";
}

TEST_F(ReachabilityProbes, TheFullPassChecksEveryNodeTwoAtATimeTargetsInTurn) {
  // For the model list a 401 counts as passed, as the check on n0 below shows, while a wrong
  // status from the robots file does not pass.
  start({{"defaultNode", {{"delay", 150}, {"status", 200}}}, {"nodes", {{"n0", {{"urls", {{kTargets.openai_api_url, {{"delay", 150}, {"status", 401}}}}}}}}}}, 5);
  std::vector<std::string> names = {"n0", "n1", "n2", "n3", "n4"};
  const auto results = *runtime_.block_on(probe_stability_candidates(context(core_->controller_port()), names));
  ASSERT_EQ(results.size(), 5u);
  for (const NodeProbeResult& result : results) EXPECT_EQ(result.chatgpt.state, ProbeState::Passed) << result.name;
  // Looked up by name so that the test does not depend on the order of the results.
  const auto n0 = std::ranges::find_if(results, [](const NodeProbeResult& r) { return r.name == "n0"; });
  EXPECT_EQ(n0->openai_api.state, ProbeState::Passed);
  // Five nodes with two targets each make 10 tests, so no check was repeated.
  EXPECT_EQ(delay_tests().first, 10u);
  EXPECT_LE(delay_tests().second, 2);
  // An empty list is a success with an empty result, not an error.
  EXPECT_TRUE(runtime_.block_on(probe_stability_candidates(context(core_->controller_port()), {}))->empty());
}

}  // namespace
}  // namespace brimvale::ai
