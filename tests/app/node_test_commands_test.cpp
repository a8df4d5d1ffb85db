// Node tests on a whole application whose core is the fake: how many delay tests reach the core at
// once, the run's end by a cancel, by a core that exits, by its total time limit and by a configuration
// change or a routing-mode change of the active profile, the AI health check's log line, and the start's answers and refusals.

#include "app/commands/node_tests.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core_backed_app.h"
#include "storage/config_mutation.h"
#include "support/brief_lock_hold.h"
#include "nodes/node_test_run.h"
#include "records/node_test.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CoreBackedApp;

const std::string kOpenAiGroup(profiles::kOpenAiGroupName);

// `count` nodes "n01", "n02", ... in one group "Out", and a node that only GLOBAL reaches.
std::string source_with_nodes(int count) {
  std::string proxies;
  std::string members;
  for (int i = 1; i <= count; ++i) {
    const std::string name = fmt::format("n{:02}", i);
    proxies += fmt::format("  - {{name: \"{}\", type: socks5, server: 127.0.0.1, port: 1}}\n", name);
    members += fmt::format("{}\"{}\"", i == 1 ? "" : ", ", name);
  }
  proxies += "  - {name: \"lonely\", type: socks5, server: 127.0.0.1, port: 1}\n";
  return "mode: rule\nproxies:\n" + proxies + "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [" + members +
         "]}\nrules:\n  - MATCH,Out\n";
}

std::vector<std::string> node_names(const json& task) {
  std::vector<std::string> names;
  for (const auto& node : task["nodes"]) names.push_back(node["name"]);
  return names;
}
std::size_t count_state(const json& task, std::string_view state) {
  return static_cast<std::size_t>(
      std::ranges::count_if(task["nodes"], [state](const json& node) { return node["state"] == state; }));
}

class NodeTestCommands : public ::testing::Test {
 protected:
  explicit NodeTestCommands(ApplicationOptions options = {}) : core_(std::move(options)) {}

  // Pastes `source`, starts the core on it; the start arguments of a run.
  json ready(const std::string& source) {
    const auto [profile_id, revision_id] = core_.paste(source);
    core_.start_core();
    return json{{"profileId", profile_id.to_string()},
                {"revisionId", revision_id.to_string()},
                {"modeRevision", core_.settings().proxy_mode_revision.to_string()}};
  }

  // The current run as the manager holds it, without the status read's own scope check.
  std::optional<NodeTestTask> current() { return core_.app().node_tests().current_snapshot(); }
  // Waits until the current run's round has finished; its snapshot.
  NodeTestTask finished(std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(fake_core::eventually([&] { return current() && current()->finished_at.has_value(); }, limit));
    return current().value_or(NodeTestTask{});
  }
  std::size_t max_in_flight() const {
    std::size_t most = 0;
    for (const json& entry : core_.journal("delay")) most = std::max(most, entry["inFlight"].get<std::size_t>());
    return most;
  }

  CoreBackedApp core_;
};

// The core is asked to wait far longer for each node than any step of these cases takes, so no probe
// answers, and none makes room for the next, before the case stops or changes the run.
class LongNodeProbes : public NodeTestCommands {
 protected:
  static constexpr int kHeldAnswerMs = 25000;
  static ApplicationOptions options() {
    ApplicationOptions options;
    options.node_tests.latency_probe.timeout_ms = 30000;
    return options;
  }
  LongNodeProbes() : NodeTestCommands(options()) {}
};

TEST_F(NodeTestCommands, TwelveSlowNodesReachTheCoreAtMostFourAtATimeAndAllPass) {
  const json args = ready(source_with_nodes(12));
  // Answers slow enough that four are always out at once, however late the round sends them.
  core_.set_control({{"defaultNode", {{"delay", 150}, {"waitMs", 1500}}}});
  const json started = core_.ok("start_node_test", args);
  EXPECT_EQ(started["sequence"], 0);
  EXPECT_EQ(started["phase"], "running");
  EXPECT_EQ(started["message"], "正在测试延迟与连通性");
  EXPECT_EQ(count_state(started, "pending"), 12U);
  // Rule mode: the node only GLOBAL reaches is not tested.
  EXPECT_EQ(node_names(started), (std::vector<std::string>{"n01", "n02", "n03", "n04", "n05", "n06", "n07", "n08",
                                                           "n09", "n10", "n11", "n12"}));

  const NodeTestTask done = finished();
  EXPECT_EQ(done.phase, NodeTestPhase::Completed);
  EXPECT_EQ(done.message, nodes::kNodeTestCompletedText);
  EXPECT_TRUE(done.valid);
  for (const NodeTestResult& node : done.nodes) {
    EXPECT_EQ(node.state, NodeTestState::Passed) << node.name;
    EXPECT_EQ(node.delay_ms, 150U) << node.name;
  }
  EXPECT_EQ(core_.journal("delay").size(), 12U);
  EXPECT_EQ(max_in_flight(), 4U);
  // Each node was asked once, for the latency target with the core's own limit and the expected status.
  std::multiset<std::string> targets;
  for (const json& entry : core_.journal("request")) {
    const std::string sent = entry["target"];
    if (sent.find("/delay?") != std::string::npos) targets.insert(sent);
  }
  std::multiset<std::string> expected;
  for (const std::string& name : node_names(started)) {
    expected.insert("/proxies/" + name + "/delay?url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000&expected=204");
  }
  EXPECT_EQ(targets, expected);
}

TEST_F(LongNodeProbes, ARepeatedStartJoinsTheRunningRunAndACancelStopsItKeepingItValid) {
  const json args = ready(source_with_nodes(12));
  core_.set_control({{"defaultNode", {{"delay", 100}, {"waitMs", kHeldAnswerMs}}}});
  const json started = core_.ok("start_node_test", args);
  const json joined = core_.ok("start_node_test", args);
  EXPECT_EQ(joined["id"], started["id"]);
  ASSERT_TRUE(fake_core::eventually([&] { return core_.journal("delay").size() == 4; }, 20s));

  EXPECT_EQ(core_.error_message("cancel_node_test", {{"taskId", Uuid::generate_v4().to_string()}}),
            "状态冲突: 测试任务已变化，请刷新状态");
  const json cancelling = core_.ok("cancel_node_test", {{"taskId", started["id"]}});
  EXPECT_EQ(cancelling["message"], "已停止派发测试，正在结束在途请求");
  EXPECT_EQ(cancelling["valid"], true);

  const NodeTestTask done = finished();
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_TRUE(done.valid);
  EXPECT_EQ(done.message, nodes::kNodeTestCancelText);
  for (const NodeTestResult& node : done.nodes) EXPECT_EQ(node.state, NodeTestState::Pending) << node.name;
  // Nothing more was dispatched, and the one run never had more than four probes in the core.
  EXPECT_EQ(core_.journal("delay").size(), 4U);
  EXPECT_LE(max_in_flight(), 4U);
  // A cancel of the finished run answers it unchanged.
  const json again = core_.ok("cancel_node_test", {{"taskId", started["id"]}});
  EXPECT_EQ(again, to_json_value(done));
}

TEST_F(LongNodeProbes, ACoreThatExitsMidRoundEndsTheRunAsStale) {
  const json args = ready(source_with_nodes(12));
  // The first node answers at once and every other is held, so when the core dies four probes are out
  // and seven not yet sent: the round cannot run out of nodes before it learns of the exit, however the
  // failures of the probes it had out race the exit's news.
  core_.set_control({{"defaultNode", {{"delay", 100}, {"waitMs", kHeldAnswerMs}}}, {"nodes", {{"n01", {{"delay", 100}, {"waitMs", 100}}}}}});
  (void)core_.ok("start_node_test", args);
  ASSERT_TRUE(fake_core::eventually([&] { return current() && count_state(to_json_value(*current()), "passed") >= 1; }));
  const auto pid = core::build_runtime_status(core_.app().core_runtime(), core_.app().core_services()).pid;
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);

  const NodeTestTask done = finished();
  EXPECT_FALSE(done.valid);
  EXPECT_EQ(done.message, "配置或核心状态已变化，本轮测试已结束");
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  // What was measured before stays.
  EXPECT_GE(std::ranges::count(done.nodes, NodeTestState::Passed, &NodeTestResult::state), 1);
  EXPECT_EQ(std::ranges::count(done.nodes, NodeTestState::Testing, &NodeTestResult::state), 0);
}

TEST_F(LongNodeProbes, AConfigurationChangeEndsTheRunningRound) {
  const json args = ready(source_with_nodes(12));
  core_.set_control({{"defaultNode", {{"delay", 100}, {"waitMs", kHeldAnswerMs}}}});
  const json started = core_.ok("start_node_test", args);
  ASSERT_TRUE(fake_core::eventually([&] { return core_.journal("delay").size() == 4; }, 20s));
  // Activating the profile again goes through the staged change.
  (void)core_.ok("activate_profile", {{"profileId", args["profileId"]}});
  const NodeTestTask done = finished();
  EXPECT_EQ(done.id.to_string(), started["id"]);
  EXPECT_FALSE(done.valid);
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_EQ(done.message, "配置、选点方式或核心状态已变化，本轮测试已结束");
  EXPECT_EQ(core_.journal("delay").size(), 4U);
}

TEST_F(LongNodeProbes, ARoutingModeChangeOfTheActiveProfileEndsTheRunningRound) {
  const json args = ready(source_with_nodes(12));
  core_.set_control({{"defaultNode", {{"delay", 100}, {"waitMs", kHeldAnswerMs}}}});
  const json started = core_.ok("start_node_test", args);
  ASSERT_TRUE(fake_core::eventually([&] { return core_.journal("delay").size() == 4; }, 20s));
  const json changed = core_.ok("set_profile_routing_mode", {{"profileId", args["profileId"]}, {"mode", "global"}});
  EXPECT_EQ(changed["profile"]["routingMode"], "global");
  const NodeTestTask done = finished();
  EXPECT_EQ(done.id.to_string(), started["id"]);
  EXPECT_FALSE(done.valid);
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_EQ(core_.journal("delay").size(), 4U);
}

TEST_F(NodeTestCommands, AnswersOfTheCoreBecomeTheirStates) {
  const json args = ready(source_with_nodes(5));
  core_.set_control({{"nodes",
                      {{"n01", {{"result", "timeout"}}},
                       {"n02", {{"result", "error"}}},
                       {"n03", {{"delay", 5000}, {"waitMs", 10}}},
                       {"n04", {{"delay", 35}}}}},
                     {"routes", {{{"path", "/proxies/n05/delay"}, {"status", 200}, {"body", "{\"delay\":0}"}}}}});
  (void)core_.ok("start_node_test", args);
  const NodeTestTask done = finished();
  ASSERT_EQ(done.nodes.size(), 5U);
  EXPECT_EQ(done.phase, NodeTestPhase::Completed);
  EXPECT_EQ(done.nodes[0].state, NodeTestState::Timeout);
  EXPECT_EQ(done.nodes[1].state, NodeTestState::Failed);
  EXPECT_EQ(done.nodes[2].state, NodeTestState::Passed);
  EXPECT_EQ(done.nodes[2].delay_ms, 5000U);
  EXPECT_EQ(done.nodes[3].delay_ms, 35U);
  EXPECT_EQ(done.nodes[4].state, NodeTestState::Unavailable);
}

TEST_F(NodeTestCommands, AStatusReadAfterTheCoreStoppedShowsTheCompletedRunAsStale) {
  EXPECT_EQ(core_.ok("node_test_status"), IpcValue(nullptr));
  const json args = ready(source_with_nodes(2));
  (void)core_.ok("start_node_test", args);
  ASSERT_EQ(finished().phase, NodeTestPhase::Completed);
  EXPECT_EQ(core_.ok("node_test_status")["valid"], true);

  (void)core_.ok("stop_mihomo");
  const json status = core_.ok("node_test_status");
  EXPECT_EQ(status["valid"], false);
  EXPECT_EQ(status["phase"], "completed");
  EXPECT_EQ(status["message"], "配置、选点方式或核心状态已变化，本轮测试已结束");
}

TEST_F(NodeTestCommands, StartsAreRefusedWhenTheArgumentsOrTheNodeListDoNotFit) {
  EXPECT_EQ(core_.error_message("start_node_test", {{"profileId", Uuid::generate_v4().to_string()},
                                                    {"revisionId", Uuid::generate_v4().to_string()},
                                                    {"modeRevision", Uuid().to_string()}}),
            "状态冲突: 请先启动核心，再测试节点；测试不会自动启动代理");
  json args = ready(source_with_nodes(1001));
  json stale = args;
  stale["revisionId"] = Uuid::generate_v4().to_string();
  EXPECT_EQ(core_.error_message("start_node_test", stale), "状态冲突: 配置已变化，请刷新后重新测试");
  EXPECT_EQ(core_.error_message("start_node_test", args), "输入错误: 当前配置超过 1000 个测试节点，请拆分配置后测试；本次未开始");
  EXPECT_EQ(core_.ok("node_test_status"), IpcValue(nullptr));
  EXPECT_EQ(core_.error_message("start_ai_health_check", args), "状态冲突: 请先切换到 AI 代理模式，再检查节点");

  {
    // Held past the start's whole wait, which the brief hold of a background step would not outlast.
    const auto lease = core_.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(lease);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(core_.error_message("start_node_test", args), "状态冲突: 配置正在保存或切换，请完成后重试");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kConfigMutationWaitLimit);
  }
  EXPECT_EQ(core_.journal("delay").size(), 0U);
  // Every refusal left its line; the texts stay out of the log.
  EXPECT_TRUE(core_.log.holds("操作失败：INVALID_INPUT（input）"));
  EXPECT_TRUE(core_.log.holds("操作失败：STATE_CONFLICT（state）"));
}

// Right after a start or a switch, the background step it woke holds the lock for a moment: a test
// asked for then waits that out.
TEST_F(NodeTestCommands, AStartWaitsOutABriefHoldOfTheLock) {
  const json args = ready(source_with_nodes(2));
  const testing::BriefLockHold hold(core_.app().configuration_mutation_guard());
  ASSERT_TRUE(hold.held());
  const json started = core_.ok("start_node_test", args);
  EXPECT_EQ(started["phase"], "running");
  EXPECT_EQ(finished().phase, NodeTestPhase::Completed);
}

class ShortNodeTestLimits : public NodeTestCommands {
 protected:
  static ApplicationOptions options() {
    ApplicationOptions options;
    // The slow answers come long after the limit, the quick ones long before it.
    options.node_tests.latency_test_limit = 4000ms;
    options.node_tests.latency_probe.timeout_ms = 30000;
    return options;
  }
  ShortNodeTestLimits() : NodeTestCommands(options()) {}
};

TEST_F(ShortNodeTestLimits, TheTotalLimitKeepsWhatWasMeasuredAndLeavesTheRestPending) {
  const json args = ready(source_with_nodes(8));
  core_.set_control({{"defaultNode", {{"delay", 100}, {"waitMs", 25000}}},
                     {"nodes", {{"n01", {{"delay", 10}, {"waitMs", 10}}}, {"n02", {{"delay", 12}, {"waitMs", 12}}}}}});
  (void)core_.ok("start_node_test", args);
  const NodeTestTask done = finished();
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_TRUE(done.valid);
  EXPECT_EQ(done.message, "达到本轮总时限，已保留完成结果，其余节点未测试");
  ASSERT_EQ(done.nodes.size(), 8U);
  EXPECT_EQ(done.nodes[0].delay_ms, 10U);
  EXPECT_EQ(done.nodes[1].delay_ms, 12U);
  for (std::size_t i = 2; i < done.nodes.size(); ++i) EXPECT_EQ(done.nodes[i].state, NodeTestState::Pending) << i;
}

TEST_F(ShortNodeTestLimits, AnAiHealthCheckTestsTheFailoverGroupAndLogsOneLine) {
  // An AI-mode configuration as the failover group's builder leaves it, started directly.
  const auto [profile_id, revision_id] = core_.paste(source_with_nodes(3));
  ProfileRecord record = core_.app().profile_store().load_profile_record(core_.data(), profile_id).value();
  record.openai_policy.enabled = true;
  ASSERT_TRUE(core_.app().profile_store().store_profile_record(core_.data(), record));
  AppSettings settings = core_.settings();
  settings.proxy_mode = ProxyMode::Ai;
  core_.store_settings(settings);
  const std::string config = fmt::format(
      "mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: \"{}\"\nmode: rule\nproxies:\n"
      "  - {{name: n01, type: socks5, server: 127.0.0.1, port: 1}}\n"
      "  - {{name: n02, type: socks5, server: 127.0.0.1, port: 1}}\n"
      "  - {{name: n03, type: socks5, server: 127.0.0.1, port: 1}}\n"
      "proxy-groups:\n  - {{name: \"{}\", type: select, proxies: [n02, n01]}}\n"
      "  - {{name: Out, type: select, proxies: [n03]}}\nrules:\n  - MATCH,Out\n",
      settings.mixed_port, settings.controller_port, settings.controller_secret, kOpenAiGroup);
  core_.start_core(config);
  const json args = {{"profileId", profile_id.to_string()},
                     {"revisionId", revision_id.to_string()},
                     {"modeRevision", settings.proxy_mode_revision.to_string()}};
  EXPECT_EQ(core_.error_message("start_node_test", args), "状态冲突: AI 代理正在生效；请先在自选节点页确认切换。");

  const json started = core_.ok("start_ai_health_check", args);
  EXPECT_EQ(node_names(started), (std::vector<std::string>{"n01", "n02"}));
  const NodeTestTask done = finished();
  EXPECT_EQ(done.phase, NodeTestPhase::Completed);
  // The run's line is written just after the run is marked finished.
  std::vector<std::string> lines;
  const auto collect = [&] {
    lines.clear();
    for (const auto& line : core_.log.lines()) {
      if (line.message.starts_with("ai health")) lines.push_back(line.message);
    }
    return !lines.empty();
  };
  EXPECT_TRUE(fake_core::eventually(collect, 5s));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], fmt::format("ai health task={} phase=Completed valid=true total=2 passed=2 timeout=0 failed=0 "
                                  "unknown=0",
                                  started["id"].get<std::string>()));
  std::set<std::string> urls;
  for (const json& entry : core_.journal("request")) {
    const std::string sent = entry["target"];
    if (sent.find("/delay?") != std::string::npos) urls.insert(sent.substr(sent.find('?')));
  }
  EXPECT_EQ(urls, std::set<std::string>{"?url=https%3A%2F%2Fapi.openai.com%2Fv1%2Fmodels&timeout=8000&expected=401"});
}

}  // namespace
}  // namespace brimvale::app
