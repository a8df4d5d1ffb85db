#pragma once
// The AI policy generation as one background task at a time: the task manager with its single slot,
// its cancel flag and the snapshot the page polls, and the generation itself, which benchmarks a
// profile's explicit nodes through a private core, chooses at most ten of them and hands the policy to
// the commit.
//
// The slot is claimed by one compare-and-swap; the snapshot sits behind its own mutex, taken for a
// moment only, so a read never waits for a step of the task. Cancellation is cooperative: a request
// sets the flag and the task stops at its next checkpoint.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/benchmark_core.h"
#include "ai/openai_probe.h"
#include "ai/policy_commit.h"
#include "config/effective.h"
#include "core/core_services.h"
#include "core/runtime.h"
#include "platform/file_system.h"
#include "records/ai_policy.h"
#include "storage/profile_store.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/result.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

namespace brimvale::ai {

inline constexpr std::string_view kTaskIdleText = "尚未运行 OpenAI 节点筛选";
inline constexpr std::string_view kTaskPreparingText = "正在准备独立 Mihomo 检测环境";
inline constexpr std::string_view kTaskAlreadyRunningText = "已有 OpenAI 节点筛选任务正在运行";
inline constexpr std::string_view kTaskStoppingText = "正在停止 OpenAI 节点筛选…";
inline constexpr std::string_view kTaskCancelledText = "OpenAI 节点筛选任务已取消";
inline constexpr std::string_view kTaskStoppedText = "OpenAI 节点筛选已停止";
inline constexpr std::string_view kTaskFailedText = "OpenAI 节点筛选失败";
inline constexpr std::string_view kTaskLockDamagedText = "OpenAI 任务状态锁已损坏";
inline constexpr std::string_view kTaskStateUnavailableText = "OpenAI 任务状态暂不可用";
// Any error whose text holds this ends a task as cancelled.
inline constexpr std::string_view kCancelledMarker = "任务已取消";

class OpenAiPolicyTaskManager {
 public:
  explicit OpenAiPolicyTaskManager(const Clock& clock = system_clock());
  // Ends a benchmark core still running.
  ~OpenAiPolicyTaskManager();
  OpenAiPolicyTaskManager(const OpenAiPolicyTaskManager&) = delete;
  OpenAiPolicyTaskManager& operator=(const OpenAiPolicyTaskManager&) = delete;

  // A copy of the snapshot.
  [[nodiscard]] Result<OpenAiPolicyTask> snapshot();
  // Whether a task holds the slot.
  [[nodiscard]] bool running() const { return slot_claimed_.load(); }

  // Claims the slot (Conflict kTaskAlreadyRunningText when taken) and replaces the snapshot by a new
  // task's.
  [[nodiscard]] Result<OpenAiPolicyTask> begin(const Uuid& profile_id);
  // With a task running: the cancel flag and the stopping message; always a copy of the snapshot.
  [[nodiscard]] Result<OpenAiPolicyTask> request_cancel();
  // Conflict kTaskCancelledText once a cancel was requested.
  [[nodiscard]] Result<void> ensure_not_cancelled() const;

  [[nodiscard]] Result<void> update_progress(PolicyTaskPhase phase, std::optional<std::uint64_t> completed,
                                             std::optional<std::uint64_t> total, std::string message);

  // The diagnostics setters; a missing record is made with every count 0 first.
  [[nodiscard]] Result<void> record_candidate_funnel(std::uint64_t extracted, std::uint64_t excluded_region,
                                                     std::uint64_t excluded_cost, std::uint64_t eligible);
  [[nodiscard]] Result<void> record_tested_count(std::uint64_t tested);
  [[nodiscard]] Result<void> record_reachable_count(std::uint64_t reachable);
  [[nodiscard]] Result<void> record_quality_passed_count(std::uint64_t passed);
  [[nodiscard]] Result<void> record_selected_count(std::uint64_t selected);

  // The two ends; both free the slot and the cancel flag.
  void complete_task(OpenAiPolicy policy, OutletState outlet);
  void fail_task(const AppError& error);

  // The running task's benchmark core, ended with the manager at the latest.
  void track_benchmark(std::shared_ptr<BenchmarkProcess> process);

  void damage_for_test() { snapshot_.damage_for_test(); }

 private:
  [[nodiscard]] Result<void> with_diagnostics(const std::function<void(PolicyDiagnostics&)>& change);
  void release();

  const Clock& clock_;
  GuardedMutex<OpenAiPolicyTask> snapshot_;
  std::atomic<bool> slot_claimed_{false};
  std::atomic<bool> cancel_requested_{false};
  std::mutex benchmark_mutex_;
  std::shared_ptr<BenchmarkProcess> benchmark_;
};

// The snapshot before any task.
[[nodiscard]] OpenAiPolicyTask idle_policy_task();

// The outlet word of a commit's outcome.
[[nodiscard]] OutletState outlet_of(GroupSyncOutcome outcome);

// What a generation reaches. Each member must outlive the task.
struct PolicyGenerationServices {
  TaskRuntime& runtime;
  platform::FileSystem& fs;
  const storage::ProfileStore& store;
  const core::CoreServices& core;
  std::function<Result<std::filesystem::path>()> data_folder;
  profiles::FailoverNodeRules node_rules;
  ProbeTargets targets;
  const Clock& clock;
  // The commit of the failover group, with the generation's check.
  std::function<asio::awaitable<Result<GroupSyncOutcome>>(PolicyCommitInput input)> commit;
  std::chrono::steady_clock::duration ready_limit = kBenchmarkReadyLimit;
};

// What the start command read before it spawned the task.
struct PolicyGenerationRequest {
  Uuid profile_id;
  bool auto_maintain = false;
  Uuid mode_revision;
  std::optional<core::CoreRunIdentity> run_identity;
};

// Runs the generation to its end and records how it ended in the manager.
[[nodiscard]] asio::awaitable<void> run_openai_policy_task(OpenAiPolicyTaskManager& manager,
                                                          PolicyGenerationServices services,
                                                          PolicyGenerationRequest request);

}  // namespace brimvale::ai
