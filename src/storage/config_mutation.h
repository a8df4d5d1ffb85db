#pragma once
// The configuration-change lock: one change of configuration at a time. A busy flag, not a queue: a
// holder claims it with one compare-and-swap and keeps a lease; dropping the lease frees it, on every
// path, including a task that is cancelled or destroyed while it holds it. Waiting forms retry on the
// runtime's timer and never block a thread. Next to the flag, a change counter that acquisitions raise
// lets a reader tell whether a change began since it looked.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace brimvale {

inline constexpr std::string_view kConfigMutationBusyText = "配置正在保存或切换，请完成后重试";
inline constexpr std::string_view kConfigMutationWaitExpiredText =
    "其他配置正在保存，路由尚未提交；请稍后重试，编辑已保留";
inline constexpr std::string_view kConfigMutationTaskWaitExpiredText = "配置操作仍在进行，订阅尚未提交，请稍后重试";
inline constexpr std::string_view kConfigMutationTaskCancelledText = "订阅任务已取消";

inline constexpr std::chrono::milliseconds kConfigMutationWaitLimit{2000};
inline constexpr std::chrono::milliseconds kConfigMutationTaskWaitLimit{8000};
inline constexpr std::chrono::milliseconds kConfigMutationRetryStep{50};

// The held claim on the lock. Move-only; its end frees the lock.
class [[nodiscard]] ConfigurationMutationLease {
 public:
  ConfigurationMutationLease(ConfigurationMutationLease&& other) noexcept = default;
  ConfigurationMutationLease& operator=(ConfigurationMutationLease&& other) noexcept;
  ConfigurationMutationLease(const ConfigurationMutationLease&) = delete;
  ConfigurationMutationLease& operator=(const ConfigurationMutationLease&) = delete;
  ~ConfigurationMutationLease();

 private:
  friend class ConfigurationMutationGuard;
  explicit ConfigurationMutationLease(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  void release();

  std::shared_ptr<std::atomic<bool>> busy_;
};

// What the cancellable wait needs of the task that waits (the subscription task implements it).
class LockWaitTask {
 public:
  virtual ~LockWaitTask() = default;
  [[nodiscard]] virtual bool cancel_requested() const = 0;
  // Shows the task as waiting for the lock.
  virtual void mark_waiting() = 0;
  // Completes once cancellation is requested (at once when it already was), or when the waiting task
  // is itself cancelled.
  virtual asio::awaitable<void> until_cancel_requested() = 0;
};

// Whether an acquisition counts as a configuration change (the theme and language commands do not).
enum class MutationCount : std::uint8_t { Raise, Keep };

class ConfigurationMutationGuard {
 public:
  ConfigurationMutationGuard();

  // One acquisition step: a lease, or empty when another change holds the lock.
  [[nodiscard]] std::optional<ConfigurationMutationLease> try_lease(MutationCount count = MutationCount::Raise);

  // Never waits: a busy lock is the Conflict kConfigMutationBusyText.
  [[nodiscard]] Result<ConfigurationMutationLease> try_acquire(MutationCount count = MutationCount::Raise);

  // Tries at once and then every `step` while before the deadline; the first attempt at or after the
  // deadline decides. Still busy: the Conflict kConfigMutationWaitExpiredText.
  [[nodiscard]] asio::awaitable<Result<ConfigurationMutationLease>> acquire(
      std::chrono::steady_clock::duration limit = kConfigMutationWaitLimit,
      std::chrono::steady_clock::duration step = kConfigMutationRetryStep);

  // For a change the user asks for at human speed (a save right after another, which woke the stability
  // cycle): waits out another holder's brief hold like `acquire`, but a lock still held after `limit` is
  // refused as busy, the same Conflict kConfigMutationBusyText the try form gives.
  [[nodiscard]] asio::awaitable<Result<ConfigurationMutationLease>> acquire_past_brief_hold(
      MutationCount count = MutationCount::Raise,
      std::chrono::steady_clock::duration limit = kConfigMutationWaitLimit);

  // The subscription task's wait, raced against its cancellation, which always wins: a cancelled task
  // never takes the lock. Cancelled: the Subscription error kConfigMutationTaskCancelledText; still busy
  // after `limit`: the Conflict kConfigMutationTaskWaitExpiredText. `task` must outlive the wait.
  [[nodiscard]] asio::awaitable<Result<ConfigurationMutationLease>> acquire_or_cancel(
      LockWaitTask& task, std::chrono::steady_clock::duration limit = kConfigMutationTaskWaitLimit,
      std::chrono::steady_clock::duration step = kConfigMutationRetryStep);

  // Raised by acquisitions, and by count_change, while they hold the flag.
  [[nodiscard]] std::uint64_t mutation_count() const { return mutation_count_.load(); }

  // For a holder that took the lock without counting and then decides to change what the core runs
  // (the stability cycle, just before it switches the exit): counts that change. Its looks that end
  // without a change so leave a node list read beside them valid.
  void count_change(const ConfigurationMutationLease& held);

 private:
  asio::awaitable<Result<ConfigurationMutationLease>> poll(MutationCount count, std::chrono::steady_clock::duration limit,
                                                           std::chrono::steady_clock::duration step,
                                                           std::string_view expired_text);
  asio::awaitable<Result<ConfigurationMutationLease>> poll_for_task(LockWaitTask& task,
                                                                    std::chrono::steady_clock::duration limit,
                                                                    std::chrono::steady_clock::duration step);

  std::shared_ptr<std::atomic<bool>> busy_;
  std::atomic<std::uint64_t> mutation_count_{0};
};

}  // namespace brimvale
