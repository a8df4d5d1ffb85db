// The node test round against a scripted controller: a stop ordered before the round begins sends
// nothing, a stop while probes are in flight abandons them, and a scope that no longer loads ends
// the run as stale.

#include "nodes/node_test.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_core_harness.h"
#include "util/task_runtime.h"

namespace brimvale::nodes {
namespace {

using namespace std::chrono_literals;

// Answers every delay test with {"delay":7} after `wait`, counting what was sent and what is in flight.
class ScriptedController final : public http::HttpClient {
 public:
  explicit ScriptedController(std::chrono::milliseconds wait) : wait_(wait) {}
  asio::awaitable<http::Outcome> send(http::Request /*request*/) const override {
    ++sent_;
    ++in_flight_;
    const bool waited = co_await sleep_for(wait_);
    --in_flight_;
    if (!waited) co_return std::unexpected(http::Error{http::Error::Kind::Cancelled, "cancelled", {}});
    ++answered_;
    co_return http::Response{.status = 200, .headers = {}, .body = "{\"delay\":7}", .head_received = {}};
  }
  mutable std::atomic<int> sent_{0};
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> answered_{0};

 private:
  std::chrono::milliseconds wait_;
};

NodeTestScope test_scope() {
  NodeTestScope scope;
  scope.kind = ProxyMode::Manual;
  scope.runtime_pid = 7;
  return scope;
}

class NodeTestRound : public ::testing::Test {
 protected:
  std::shared_ptr<NodeTestRun> begin(std::size_t nodes) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < nodes; ++i) names.push_back("n" + std::to_string(i));
    return manager_.begin_run(test_scope(), names).value().run;
  }
  void run_round(const std::shared_ptr<NodeTestRun>& run, NodeTestScopeLoader loader) {
    core::ControllerClient client("http://127.0.0.1:9/", "s", controller_);
    NodeTestRoundOptions options;
    options.scope_tick = 20ms;
    runtime_.spawn(run_node_test_round(runtime_, std::move(loader), std::move(client), run, test_scope(), options));
  }
  static NodeTestScopeLoader same_scope() {
    return [](ProxyMode) { return Result<NodeTestScope>(test_scope()); };
  }
  NodeTestTask wait_finished(const std::shared_ptr<NodeTestRun>& run) {
    EXPECT_TRUE(fake_core::eventually([&] { return !run->active(); }, 10s));
    return snapshot_node_test_run(*run);
  }

  TaskRuntime runtime_;
  std::shared_ptr<ScriptedController> controller_ = std::make_shared<ScriptedController>(2000ms);
  NodeTestManager manager_;
};

TEST_F(NodeTestRound, AStopOrderedBeforeTheRoundBeginsSendsNothing) {
  const auto run = begin(6);
  ASSERT_TRUE(manager_.cancel(snapshot_node_test_run(*run).id));
  run_round(run, same_scope());
  const NodeTestTask done = wait_finished(run);
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_EQ(std::ranges::count(done.nodes, NodeTestState::Pending, &NodeTestResult::state), 6);
  EXPECT_EQ(controller_->sent_.load(), 0);
}

TEST_F(NodeTestRound, AStopWhileFourProbesAreInFlightAbandonsThem) {
  const auto run = begin(6);
  run_round(run, same_scope());
  ASSERT_TRUE(fake_core::eventually([&] { return controller_->in_flight_.load() == 4; }));
  ASSERT_TRUE(manager_.cancel(snapshot_node_test_run(*run).id));
  const NodeTestTask done = wait_finished(run);
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
  EXPECT_EQ(std::ranges::count(done.nodes, NodeTestState::Pending, &NodeTestResult::state), 6);
  // The abandoned requests were cancelled rather than left running.
  EXPECT_TRUE(fake_core::eventually([&] { return controller_->in_flight_.load() == 0; }, 1000ms));
  EXPECT_EQ(controller_->sent_.load(), 4);
  EXPECT_EQ(controller_->answered_.load(), 0);
}

TEST_F(NodeTestRound, AScopeThatNoLongerLoadsEndsTheRunAsStale) {
  const auto run = begin(3);
  std::shared_ptr<std::atomic<bool>> core_gone = std::make_shared<std::atomic<bool>>(false);
  run_round(run, [core_gone](ProxyMode) -> Result<NodeTestScope> {
    if (core_gone->load()) return fail(AppError::conflict(std::string(kStartCoreFirstText)));
    return test_scope();
  });
  ASSERT_TRUE(fake_core::eventually([&] { return controller_->in_flight_.load() == 3; }));
  core_gone->store(true);
  const NodeTestTask done = wait_finished(run);
  EXPECT_FALSE(done.valid);
  EXPECT_EQ(done.message, kNodeTestScopeChangedText);
  EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
}

}  // namespace
}  // namespace brimvale::nodes
