/*
 * Keeps the state of a node test run and moves it from its start to its final phase. A run begins
 * as running with its nodes pending, takes results while it runs, and is closed by the finish
 * step, which clears its active flag and so lets the next run replace it. A stop changes the task
 * first and then wakes the round through the cancel signal. Readers get a copy of the task taken
 * under the run's lock.
 */
#include "nodes/node_test_run.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "storage/app_log.h"

namespace brimvale::nodes {

// Storing the wake-up and reading the flag under one lock leaves no gap: a stop ordered earlier
// shows in the answer, a later one calls the wake-up.
bool NodeTestCancelSignal::subscribe(std::function<void()> wake) {
  const std::lock_guard hold(mutex_);
  wake_ = std::move(wake);
  return stopped_;
}

void NodeTestCancelSignal::unsubscribe() {
  // Declared before the lock, so the callback and what it captured are destroyed after the mutex
  // is released.
  std::function<void()> dropped;
  const std::lock_guard hold(mutex_);
  dropped = std::exchange(wake_, nullptr);
}

void NodeTestCancelSignal::publish() {
  std::function<void()> wake;
  {
    const std::lock_guard hold(mutex_);
    stopped_ = true;
    wake = wake_;
  }
  // Called on a copy without the lock, so the wake-up may itself call stopped() or unsubscribe().
  // The copy can still run after an unsubscribe on another thread, so what it captures must stay
  // valid until then.
  if (wake) wake();
}

bool NodeTestCancelSignal::stopped() const {
  const std::lock_guard hold(mutex_);
  return stopped_;
}

void end_node_test_run(NodeTestRun& run, bool invalidate, std::string_view message) {
  {
    const std::lock_guard hold(run.mutex_);
    NodeTestTask& task = run.task_;
    if (invalidate) task.valid = false;
    // An inactive run keeps its phase: a completed one that is invalidated stays completed, with
    // `valid` false and the new message.
    if (run.active_.load()) task.phase = NodeTestPhase::Cancelling;
    task.message = std::string(message);
    ++task.sequence;
  }
  run.cancel_.publish();
}

void record_node_result(NodeTestRun& run, std::string_view name, NodeTestState state,
                        std::optional<std::uint64_t> delay_ms) {
  const std::lock_guard hold(run.mutex_);
  NodeTestTask& task = run.task_;
  // Raised before the checks, so a result that arrives after a stop and is dropped still changes
  // the sequence.
  ++task.sequence;
  if (task.phase != NodeTestPhase::Running || !task.valid) return;
  const auto node = std::ranges::find(task.nodes, name, &NodeTestResult::name);
  if (node == task.nodes.end()) return;
  node->state = state;
  node->delay_ms = delay_ms;
}

void mark_node_test_completed(NodeTestRun& run) {
  const std::lock_guard hold(run.mutex_);
  NodeTestTask& task = run.task_;
  ++task.sequence;
  // A stop that came first wins: the phase is then cancelling and is left for the finish step to
  // settle.
  if (task.phase != NodeTestPhase::Running) return;
  task.phase = NodeTestPhase::Completed;
  task.message = std::string(kNodeTestCompletedText);
}

void finish_node_test_run(NodeTestRun& run) {
  std::optional<std::string> log_line;
  {
    const std::lock_guard hold(run.mutex_);
    NodeTestTask& task = run.task_;
    if (task.phase == NodeTestPhase::Running) task.phase = NodeTestPhase::Failed;
    if (task.phase == NodeTestPhase::Cancelling) task.phase = NodeTestPhase::Cancelled;
    if (task.phase == NodeTestPhase::Failed && task.message == kNodeTestRunningText) {
      task.message = std::string(kNodeTestInterruptedText);
    }
    task.finished_at = Timestamp::from_sys_time(run.clock_.now());
    for (NodeTestResult& node : task.nodes) {
      if (node.state == NodeTestState::Testing) node.state = NodeTestState::Pending;
    }
    ++task.sequence;
    if (task.scope.kind == ProxyMode::Ai) log_line = ai_health_log_line(task);
  }
  if (log_line) storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::NodeStability, *log_line);
  // Cleared last, because begin_run may replace the run from then on; the log line is written by
  // that time.
  run.active_.store(false);
}

NodeTestTask snapshot_node_test_run(NodeTestRun& run) {
  const std::lock_guard hold(run.mutex_);
  return run.task_;
}

std::string ai_health_log_line(const NodeTestTask& task) {
  const auto count = [&task](NodeTestState state) {
    return std::ranges::count(task.nodes, state, &NodeTestResult::state);
  };
  // Pending nodes count only in the total: ten nodes with four passed, one timed out and five
  // pending give total=10 passed=4 timeout=1 failed=0 unknown=0.
  return fmt::format("ai health task={} phase={} valid={} total={} passed={} timeout={} failed={} unknown={}",
                     task.id.to_string(), node_test_phase_log_word(task.phase), task.valid ? "true" : "false",
                     task.nodes.size(), count(NodeTestState::Passed), count(NodeTestState::Timeout),
                     count(NodeTestState::Failed), count(NodeTestState::Unavailable));
}

Result<NodeTestManager::Begun> NodeTestManager::begin_run(const NodeTestScope& scope,
                                                          const std::vector<std::string>& names) {
  auto current = current_.lock();
  if (!current) return fail(AppError::runtime(std::string(kNodeTestStateUnavailableText)));
  std::shared_ptr<NodeTestRun>& run = **current;
  if (!run || !run->active()) {
    NodeTestTask task;
    task.id = Uuid::generate_v4();
    task.scope = scope;
    task.phase = NodeTestPhase::Running;
    task.valid = true;
    task.message = std::string(kNodeTestRunningText);
    task.nodes.reserve(names.size());
    for (const std::string& name : names) task.nodes.push_back(NodeTestResult{name, NodeTestState::Pending, std::nullopt});
    task.started_at = Timestamp::from_sys_time(clock_.now());
    run = std::make_shared<NodeTestRun>(std::move(task), clock_);
    return Begun{run, true};
  }
  const NodeTestTask working = snapshot_node_test_run(*run);
  // The joined run keeps its own node list; `names` is not compared with it.
  if (working.scope == scope && working.valid && working.phase == NodeTestPhase::Running) return Begun{run, false};
  return fail(AppError::conflict(std::string(kNodeTestFinishingText)));
}

void NodeTestManager::invalidate() {
  auto current = current_.lock();
  if (!current || !**current) return;
  end_node_test_run(***current, true, kNodeTestInvalidatedText);
}

std::optional<NodeTestTask> NodeTestManager::current_snapshot() {
  auto current = current_.lock();
  if (!current || !**current) return std::nullopt;
  return snapshot_node_test_run(***current);
}

Result<NodeTestTask> NodeTestManager::cancel(const Uuid& task_id) {
  auto current = current_.lock();
  if (!current) return fail(AppError::runtime(std::string(kNodeTestStateUnavailableText)));
  const std::shared_ptr<NodeTestRun>& run = **current;
  // The manager's lock is held to the end, so the run cannot be replaced between the id check and
  // the stop.
  if (!run || snapshot_node_test_run(*run).id != task_id) {
    return fail(AppError::conflict(std::string(kNodeTestTaskChangedText)));
  }
  if (run->active()) end_node_test_run(*run, false, kNodeTestCancelText);
  return snapshot_node_test_run(*run);
}

}  // namespace brimvale::nodes
