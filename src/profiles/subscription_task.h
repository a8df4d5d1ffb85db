#pragma once
// Subscription tasks: the visible, cancellable record of one import, refresh or usage check. The
// operation reports each of its steps to its task; the page reads the task by id and may cancel it.
// Every change but a cancel request is written as one application-log line and sent to the page as
// one "subscription-task" event.
//
// Locking: the registry's mutex guards its map; each task's mutex guards its state. Registration
// snapshots tasks while holding the registry's mutex, so the order is registry, then task; no task
// operation takes the registry's mutex. A task's mutex is never held while logging or sending the
// event. The cancellation flag is written under the task's mutex and read without it.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/command_error.h"
#include "records/subscription_task.h"
#include "storage/config_mutation.h"
#include "util/app_error.h"
#include "util/cancellation_notice.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

// Unfinished and finished tasks the registry holds before a registration makes room.
inline constexpr std::size_t kMaxSubscriptionTasks = 32;

inline constexpr std::string_view kTaskIdInUseText = "任务编号已使用，请重新发起";
inline constexpr std::string_view kTaskAlreadyRunningText = "该订阅已有任务正在运行";
inline constexpr std::string_view kTooManyTasksText = "订阅任务较多，请稍后重试";
inline constexpr std::string_view kTaskCancelledText = "订阅任务已取消";
inline constexpr std::string_view kTaskCancellingMessage = "正在取消订阅任务";

// Where a task's changes are sent to the page ("subscription-task" with the snapshot); a failure to
// deliver is the sender's to drop.
using SubscriptionTaskEvents = std::function<void(const SubscriptionTask& snapshot)>;

class TaskManager;

// The shared object of one task: held by the registry, by the running operation and briefly by the
// commands. It also serves the configuration-change lock's cancellable wait.
class SubscriptionTaskHandle final : public LockWaitTask {
 public:
  SubscriptionTaskHandle(SubscriptionTask initial, SubscriptionTaskEvents events);

  [[nodiscard]] bool cancel_requested() const override { return cancel_requested_.load(); }
  void mark_waiting() override;
  asio::awaitable<void> until_cancel_requested() override;

  // Wakes every wait begun before a cancel request; a wait begun after it completes at once.
  [[nodiscard]] const CancellationNotice& cancellation() const { return cancellation_; }
  [[nodiscard]] CancellationNotice& cancellation() { return cancellation_; }
  [[nodiscard]] std::chrono::steady_clock::time_point started_at() const { return started_at_; }

 private:
  friend class TaskManager;
  friend SubscriptionTask subscription_task_snapshot(const SubscriptionTaskHandle& task);
  friend bool request_subscription_task_cancel(SubscriptionTaskHandle& task);
  friend Result<void> enter_subscription_save_phase(SubscriptionTaskHandle& task);
  friend void finish_subscription_task(SubscriptionTaskHandle& task, const std::optional<AppError>& failure);
  friend void change_subscription_task(SubscriptionTaskHandle& task,
                                       const std::function<void(SubscriptionTask&)>& change);

  [[nodiscard]] std::uint64_t elapsed_ms() const;
  // Logs and sends a change made under the lock, after the lock is released.
  void publish(const SubscriptionTask& snapshot) const;

  const std::chrono::steady_clock::time_point started_at_;
  SubscriptionTaskEvents events_;
  std::atomic<bool> cancel_requested_{false};
  CancellationNotice cancellation_;
  mutable std::mutex mutex_;  // guards state_
  SubscriptionTask state_;
};

using SubscriptionTaskRef = std::shared_ptr<SubscriptionTaskHandle>;

// The registry of subscription tasks, created once and kept for the whole process. Finished tasks
// stay readable until a later registration evicts them.
class TaskManager {
 public:
  // A new task in the phase preparing. Conflict kTaskIdInUseText when the id is held (finished or
  // not), kTaskAlreadyRunningText when an unfinished task has the same operation and profile,
  // kTooManyTasksText when the registry is full of unfinished tasks; with a full registry the
  // earliest finished task is evicted. Neither logs nor sends an event.
  [[nodiscard]] Result<SubscriptionTaskRef> register_task(std::optional<Uuid> id, std::string_view operation,
                                                          std::optional<Uuid> profile_id,
                                                          SubscriptionTaskEvents events);
  [[nodiscard]] SubscriptionTaskRef find(const Uuid& id) const;

 private:
  mutable std::mutex mutex_;  // guards tasks_
  std::map<Uuid, SubscriptionTaskRef> tasks_;
};

[[nodiscard]] inline Result<SubscriptionTaskRef> register_subscription_task(TaskManager& manager,
                                                                            std::optional<Uuid> id,
                                                                            std::string_view operation,
                                                                            std::optional<Uuid> profile_id,
                                                                            SubscriptionTaskEvents events) {
  return manager.register_task(id, operation, profile_id, std::move(events));
}
[[nodiscard]] inline SubscriptionTaskRef find_subscription_task(const TaskManager& manager, const Uuid& id) {
  return manager.find(id);
}

// A copy of the state; an unfinished task shows the milliseconds from its start to now.
[[nodiscard]] SubscriptionTask subscription_task_snapshot(const SubscriptionTaskHandle& task);

// The common change step: nothing at all on a finished task; otherwise the change, the sequence
// raised, the elapsed time taken, then the log line and the event.
void change_subscription_task(SubscriptionTaskHandle& task, const std::function<void(SubscriptionTask&)>& change);

// Sets the phase with its fixed message.
void set_subscription_task_phase(SubscriptionTaskHandle& task, SubscriptionTaskPhase phase);
// Connecting, one more attempt, and the previous status, retry delay and byte count cleared.
void begin_subscription_task_attempt(SubscriptionTaskHandle& task);
void set_subscription_task_path(SubscriptionTaskHandle& task, std::string_view path);
void set_subscription_task_http_status(SubscriptionTaskHandle& task, std::uint16_t status);
void set_subscription_task_retry_after(SubscriptionTaskHandle& task, std::uint64_t seconds);
void set_subscription_task_bytes(SubscriptionTaskHandle& task, std::uint64_t bytes);
// Ends the task: completed without a failure; with one, cancelled after a cancel request, else failed
// with the message its failure calls for.
void finish_subscription_task(SubscriptionTaskHandle& task, const std::optional<AppError>& failure);

// Accepted (true) while the task can still be cancelled: the flag is set, the message says so and
// every waiter wakes; no log line, no event. False otherwise.
bool request_subscription_task_cancel(SubscriptionTaskHandle& task);
[[nodiscard]] AppError subscription_task_cancelled_error();
[[nodiscard]] Result<void> ensure_subscription_task_not_cancelled(const SubscriptionTaskHandle& task);
// Completes as soon as cancellation has been requested (at once when it already was).
asio::awaitable<void> poll_unless_subscription_task_cancelled(SubscriptionTaskHandle& task);
// From here on the task can no longer be cancelled; a cancel that came first fails it with
// subscription_task_cancelled_error().
[[nodiscard]] Result<void> enter_subscription_save_phase(SubscriptionTaskHandle& task);

// The fixed message of each phase.
[[nodiscard]] std::string_view subscription_task_phase_message(SubscriptionTaskPhase phase);
// The line logged for a change.
[[nodiscard]] std::string subscription_task_log_line(const SubscriptionTask& task);

// Finishes the task with the failure and gives the command error a task-backed command answers
// with: its message and user message retold from the task (route, attempts, time, server's delay).
[[nodiscard]] CommandError fail_subscription_task_command(SubscriptionTaskHandle& task, const AppError& failure);

// A character below U+0020 or from U+007F to U+009F (C0 controls, DEL, C1 controls).
[[nodiscard]] bool contains_control_chars(std::string_view text);

}  // namespace brimvale::profiles
