// The node test round against a scripted controller: a stop ordered before the round begins sends
// nothing, a stop while probes are in flight abandons them, a scope that no longer loads ends the run
// as stale, and a scope check stuck on the blocking pool holds back neither a stop nor the time limit.

#include "nodes/node_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Lets the first `free_calls` scope loads through and holds every later one until released.
class ScopeGate {
 public:
  explicit ScopeGate(int free_calls) : free_calls_(free_calls) {}

  // Counts the call and returns once it may go on: whether it was held.
  bool pass() {
    std::unique_lock lock(mutex_);
    if (++calls_ <= free_calls_) return false;
    ++held_;
    opened_.wait(lock, [this] { return released_; });
    --held_;
    return true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    opened_.notify_all();
  }
  int held() {
    const std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  const int free_calls_;
  std::mutex mutex_;
  std::condition_variable opened_;
  int calls_ = 0;  // guarded by mutex_, like the two below
  int held_ = 0;
  bool released_ = false;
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
  void run_round(const std::shared_ptr<NodeTestRun>& run, NodeTestScopeLoader loader,
                 NodeTestRoundOptions options = short_tick()) {
    core::ControllerClient client("http://127.0.0.1:9/", "s", controller_);
    runtime_.spawn(run_node_test_round(runtime_, std::move(loader), std::move(client), run, test_scope(), options));
  }
  static NodeTestRoundOptions short_tick() {
    NodeTestRoundOptions options;
    options.scope_tick = 20ms;
    return options;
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

// The scope checks of these rounds go through a gate; whatever a case leaves held is let go before
// the runtime waits for its blocking bodies.
class NodeTestRoundWithHeldCheck : public NodeTestRound {
 protected:
  ~NodeTestRoundWithHeldCheck() override { gate_->release(); }

  // The loads the gate lets through find the scope unchanged; a held one finds it changed once
  // released, an answer that comes too late to count.
  NodeTestScopeLoader gated_scope(int free_calls) {
    gate_ = std::make_shared<ScopeGate>(free_calls);
    return [gate = gate_](ProxyMode) -> Result<NodeTestScope> {
      if (gate->pass()) return fail(AppError::conflict(std::string(kStartCoreFirstText)));
      return test_scope();
    };
  }

  std::shared_ptr<ScopeGate> gate_ = std::make_shared<ScopeGate>(0);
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

TEST_F(NodeTestRoundWithHeldCheck, AStopOrTheTimeLimitEndsTheRoundWhileItsScopeCheckIsHeld) {
  enum class Ender { Stop, TimeLimit };
  struct Case {
    const char* what;
    int free_checks;  // scope loads answered before the gate holds one
    Ender ender;
    std::string_view message;
    int least_sent;  // the first outcome makes room for one more probe before its check
    int most_sent;
  };
  const Case cases[] = {
      {"the first tick's check is held until the limit passes", 0, Ender::TimeLimit, kNodeTestTimeLimitText, 0, 0},
      {"the first tick's check is held and a stop comes", 0, Ender::Stop, kNodeTestCancelText, 0, 0},
      {"the first outcome's check is held and a stop comes", 1, Ender::Stop, kNodeTestCancelText, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gate_->release();
    controller_ = std::make_shared<ScriptedController>(10ms);
    const auto run = begin(6);
    NodeTestRoundOptions options;
    options.scope_tick = 1h;  // one tick, the first, so the checks held are exactly the ones counted
    options.latency_test_limit = c.ender == Ender::TimeLimit ? 200ms : 1h;
    run_round(run, gated_scope(c.free_checks), options);
    if (c.ender == Ender::Stop) {
      // Held, with every probe sent so far answered: a round that went on would send more now.
      ASSERT_TRUE(fake_core::eventually(
          [&] { return gate_->held() == 1 && controller_->answered_.load() == controller_->sent_.load(); }));
      ASSERT_TRUE(manager_.cancel(snapshot_node_test_run(*run).id));
    }

    const NodeTestTask done = wait_finished(run);
    EXPECT_EQ(gate_->held(), 1);  // the round ended without its check's answer
    EXPECT_EQ(done.phase, NodeTestPhase::Cancelled);
    EXPECT_TRUE(done.valid);
    EXPECT_EQ(done.message, c.message);
    // Outcomes waiting for a check are not recorded, and no probe was sent while it was held.
    EXPECT_EQ(std::ranges::count(done.nodes, NodeTestState::Pending, &NodeTestResult::state), 6);
    EXPECT_GE(controller_->sent_.load(), c.least_sent);
    EXPECT_LE(controller_->sent_.load(), c.most_sent);
    EXPECT_EQ(controller_->answered_.load(), controller_->sent_.load());

    // The held check answers "changed" once let go; the ended run keeps what it was.
    gate_->release();
    ASSERT_TRUE(fake_core::eventually([&] { return gate_->held() == 0; }));
    const NodeTestTask later = snapshot_node_test_run(*run);
    EXPECT_TRUE(later.valid);
    EXPECT_EQ(later.message, c.message);
  }
}

}  // namespace
}  // namespace brimvale::nodes
