#pragma once
// Node test runs: the one current run of the node tests held in memory, the state operations that
// the commands and the round apply to it, and the stop order that ends its round.
//
// Locks: the manager's lock guards which run is current and is always taken before a run's own lock;
// a run's lock guards its task data; the round takes only the run's lock. A run's lock is a plain
// mutex: a holder that fails leaves the data as it was and the next holder uses it. The manager's lock
// can be found damaged: the snapshot is then empty and an invalidation does nothing. The stop order
// is published after the run's lock is released. `valid` only ever goes from true to false.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/node_test.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

inline constexpr std::string_view kNodeTestRunningText = "正在测试延迟与连通性";
inline constexpr std::string_view kNodeTestCompletedText = "测试完成；仅检查延迟与连通性，未主动改选节点";
inline constexpr std::string_view kNodeTestCancelText = "已停止派发测试，正在结束在途请求";
inline constexpr std::string_view kNodeTestInvalidatedText = "配置、选点方式或核心状态已变化，本轮测试已结束";
inline constexpr std::string_view kNodeTestScopeChangedText = "配置或核心状态已变化，本轮测试已结束";
inline constexpr std::string_view kNodeTestTimeLimitText = "达到本轮总时限，已保留完成结果，其余节点未测试";
inline constexpr std::string_view kNodeTestInterruptedText = "测试已中断，请重试";
inline constexpr std::string_view kNodeTestStateUnavailableText = "节点测试状态暂不可用";  // Runtime
inline constexpr std::string_view kNodeTestFinishingText = "上一轮节点测试正在结束，请稍后重试";  // Conflict
inline constexpr std::string_view kNodeTestTaskChangedText = "测试任务已变化，请刷新状态";  // Conflict

// The stop order of one run: a flag that is set once, and the round's wake-up, called on every
// publication from the publishing thread.
class NodeTestCancelSignal {
 public:
  // Registers the wake-up (replacing an earlier one); answers whether a stop was already ordered.
  bool subscribe(std::function<void()> wake);
  void unsubscribe();
  void publish();
  [[nodiscard]] bool stopped() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> wake_;
};

// One run, shared by the manager and its round.
class NodeTestRun {
 public:
  NodeTestRun(NodeTestTask task, const Clock& clock) : clock_(clock), task_(std::move(task)) {}
  NodeTestRun(const NodeTestRun&) = delete;
  NodeTestRun& operator=(const NodeTestRun&) = delete;

  [[nodiscard]] NodeTestCancelSignal& cancel_signal() { return cancel_; }
  // True from the creation until the round's finish steps have run.
  [[nodiscard]] bool active() const { return active_.load(); }

 private:
  friend void end_node_test_run(NodeTestRun& run, bool invalidate, std::string_view message);
  friend void record_node_result(NodeTestRun& run, std::string_view name, NodeTestState state,
                                 std::optional<std::uint64_t> delay_ms);
  friend void mark_node_test_completed(NodeTestRun& run);
  friend void finish_node_test_run(NodeTestRun& run);
  friend NodeTestTask snapshot_node_test_run(NodeTestRun& run);

  const Clock& clock_;
  NodeTestCancelSignal cancel_;
  std::atomic<bool> active_{true};
  std::mutex mutex_;  // guards task_
  NodeTestTask task_;
};

// The stop request: `valid` false when `invalidate`; "cancelling" while a round works on the run; the
// message replaced; then the stop order published.
void end_node_test_run(NodeTestRun& run, bool invalidate, std::string_view message);
// The first node of that name takes the state and delay, only while the run is running and valid.
void record_node_result(NodeTestRun& run, std::string_view name, NodeTestState state,
                        std::optional<std::uint64_t> delay_ms);
// Running becomes completed.
void mark_node_test_completed(NodeTestRun& run);
// The end of the round, once: the final phase, `finishedAt`, nodes still testing back to pending, the
// log line of an AI health check, and the run no longer active.
void finish_node_test_run(NodeTestRun& run);
[[nodiscard]] NodeTestTask snapshot_node_test_run(NodeTestRun& run);

// "ai health task={} phase={} valid={} total={} passed={} timeout={} failed={} unknown={}".
[[nodiscard]] std::string ai_health_log_line(const NodeTestTask& task);

// The current run. A run stays current after it finished, until the next one replaces it.
class NodeTestManager {
 public:
  explicit NodeTestManager(const Clock& clock = system_clock()) : clock_(clock) {}

  struct Begun {
    std::shared_ptr<NodeTestRun> run;
    bool created = false;  // false: the caller joins a run that already works for the scope
  };
  // A new run of `names` (all pending) unless a round still works on the current one: then that run
  // for the same scope while it is valid and running, else Conflict kNodeTestFinishingText. A damaged
  // lock is Runtime kNodeTestStateUnavailableText.
  [[nodiscard]] Result<Begun> begin_run(const NodeTestScope& scope, const std::vector<std::string>& names);

  // Declares the current run stale (finished or not). Never fails.
  void invalidate();

  // The current run's snapshot; none without a run or with a damaged lock.
  [[nodiscard]] std::optional<NodeTestTask> current_snapshot();

  // Stops the current run when it is `task_id` and a round still works on it; its snapshot either way.
  // Another id, or no run: Conflict kNodeTestTaskChangedText.
  [[nodiscard]] Result<NodeTestTask> cancel(const Uuid& task_id);

  void damage_lock_for_test() { current_.damage_for_test(); }

 private:
  const Clock& clock_;
  GuardedMutex<std::shared_ptr<NodeTestRun>> current_;
};

}  // namespace brimvale::nodes
