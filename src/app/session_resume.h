#pragma once
// The session-resumption state, the operation gate and the manual-operation guard.
//
// The operation gate keeps the operations that change what actually runs (core start and stop, the
// system proxy, the network mode, profile deletion, the run intent) from overlapping with each other
// and with shutdown. It is a blocking mutex: gated work is synchronous and belongs on the blocking
// pool or a plain thread, never directly on a worker of the task runtime.
//
// The manual-operation guard is the first step of every user command that starts, stops or switches
// the proxy: it takes control from session resumption, tells the page, and then takes the
// configuration-change lock for the rest of the command.
//
// Locks: `status_` guards the resumption status and its generation; `gate_mutex_` is the gate. Paths
// that hold both the configuration-change lock and the gate take the configuration-change lock first.
// The wake-up signal is raised only after `status_` has been released. `exiting_` is read without a lock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/event_sink.h"
#include "records/event_payloads.h"
#include "storage/config_mutation.h"
#include "util/guarded_mutex.h"
#include "util/lifecycle_word.h"
#include "util/result.h"

namespace brimvale::app {

inline constexpr std::string_view kManualControlText = "当前运行状态由手动操作控制。";
inline constexpr std::string_view kResumeStatusUnreadableText = "无法读取启动恢复状态，请手动启动。";
inline constexpr std::string_view kResumeLogSource = "状态恢复";
inline constexpr std::string_view kGateDamagedText = "运行状态锁不可用";
inline constexpr std::string_view kAppExitingText = "应用正在退出，未执行启动或代理切换";

// How the manual-operation guard waits for a resumption it interrupted to let go of the lock.
struct ManualLockRetry {
  std::size_t attempts = 1400;  // only the last failure is not followed by a pause
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(50);
  // Without an interrupted resumption: how long another holder's brief hold (a node list's read, the
  // last step of a change) is waited out before the operation is refused as busy.
  std::chrono::steady_clock::duration brief_hold = kConfigMutationWaitLimit;
};

// Wakes every task waiting on it. A waiter takes a ticket before it checks what it waits for, so a
// wake between its check and its wait is not missed. `mutex_` guards `round_` and `waiters_`.
class WakeSignal {
 public:
  [[nodiscard]] std::uint64_t ticket() const;
  void wake_all();
  // Completes once a wake happened after `ticket` was taken, or when the waiting task is cancelled.
  asio::awaitable<void> wait(std::uint64_t ticket);

 private:
  mutable std::mutex mutex_;
  std::uint64_t round_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Where a published status goes: its message as an info line of the application log (the source
// passed is kResumeLogSource), and the status as the event "session-resume-status".
struct ResumeStatusOutlets {
  std::function<void(std::string_view source, std::string_view message)> log_info;
  EventSink& events;
};

class SessionResumeManager {
 public:
  explicit SessionResumeManager(lifecycle::LifecycleWord& word = lifecycle::lifecycle_state_word());

  // A copy of the status; with a damaged status: paused with kResumeStatusUnreadableText.
  [[nodiscard]] SessionResumeStatus snapshot();

  // Takes control from resumption: the status becomes idle with kManualControlText and the generation
  // moves on, then every waiting pass is woken (also when the status is damaged). True when a
  // resumption was pending, restoring or waiting for the network.
  bool take_manual_control();

  // Starts a new resumption round with `phase` and `message`: the new generation, or empty when the
  // status is damaged or the application is exiting (nothing changes then).
  std::optional<std::uint64_t> begin_resume_round(ResumePhase phase, std::string message);

  // What set_status_if_current did.
  enum class StatusChange : std::uint8_t { Changed, Damaged, NotCurrent };
  // Sets phase and message only while the pass of `generation` is current and not exiting.
  StatusChange set_status_if_current(std::uint64_t generation, ResumePhase phase, std::string message);

  // Whether the pass of `generation` may still act: not once exiting, nor with a damaged status.
  [[nodiscard]] bool is_resume_current(std::uint64_t generation);

  // Completes once the pass of `generation` is no longer current.
  asio::awaitable<void> wait_until_superseded(std::uint64_t generation);

  // Set once by the shutdown routine, never cleared; true only for the call that set it.
  bool mark_exiting() { return !exiting_.exchange(true); }
  [[nodiscard]] bool exiting() const { return exiting_.load(); }

  // Runs `work` (a callable returning Result<T>) holding the operation gate, waiting for the gate when
  // another operation holds it. Refused before the work: kGateDamagedText (Runtime) once the gate is
  // damaged, kAppExitingText (Conflict) while exiting or when the lifecycle word is not plainly open.
  // An exception leaving the work damages the gate for the rest of the process.
  template <typename F>
  std::invoke_result_t<F&> run_gated(F work);

  // Runs `work` holding the gate even when it is damaged, without looking at `exiting` or the
  // lifecycle word: for undoing a start that session resumption no longer owns.
  template <typename F>
  void run_gated_unconditionally(F work);

  // For the shutdown's final steps: runs `work` holding the gate when it is free at this instant, a
  // damaged gate included, without looking at `exiting` or the lifecycle word (the shutdown set both).
  // False, without running it, while another operation holds the gate.
  bool try_run_gated_for_cleanup(const std::function<void()>& work);

  void damage_status_for_test() { status_.damage_for_test(); }
  void damage_gate_for_test() { gate_damaged_.store(true); }

 private:
  struct ResumeState {
    std::string message;
    bool unexpected_exit = false;
    ResumePhase phase = ResumePhase::Idle;
    std::uint64_t generation = 0;
  };

  // Marks the gate damaged when the work's scope is left by an exception.
  class GateUnwindWatch {
   public:
    explicit GateUnwindWatch(std::atomic<bool>& damaged)
        : damaged_(damaged), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ~GateUnwindWatch() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) damaged_.store(true);
    }
    GateUnwindWatch(const GateUnwindWatch&) = delete;
    GateUnwindWatch& operator=(const GateUnwindWatch&) = delete;

   private:
    std::atomic<bool>& damaged_;
    int exceptions_at_entry_;
  };

  // The refusal at the gate's entrance, checked while holding it.
  [[nodiscard]] Result<void> gate_entry() const;

  WakeSignal wake_;
  GuardedMutex<ResumeState> status_;
  std::mutex gate_mutex_;
  std::atomic<bool> gate_damaged_{false};
  std::atomic<bool> exiting_{false};
  lifecycle::LifecycleWord& word_;
};

// Writes the status's message to the log, then sends a fresh snapshot as "session-resume-status".
void publish_session_resume_status(SessionResumeManager& manager, const ResumeStatusOutlets& outlets);

// The manual-operation guard: takes manual control, publishes, then takes the configuration-change
// lock. A lock another holder keeps for a moment is waited out for `retry.brief_hold` (a stop clicked
// while the page reads the node list is not refused); a resumption that was just interrupted is given
// the longer room of the retry's attempts, a try after each pause. Both wait on a timer, never a
// blocked thread; a lock still busy then is the Conflict kConfigMutationBusyText. The caller keeps the
// lease until its work is done.
[[nodiscard]] asio::awaitable<Result<ConfigurationMutationLease>> begin_manual_operation(
    SessionResumeManager& manager, ConfigurationMutationGuard& config_lock, const ResumeStatusOutlets& outlets,
    ManualLockRetry retry = {});

// ---- implementation of the templates ----

template <typename F>
std::invoke_result_t<F&> SessionResumeManager::run_gated(F work) {
  const std::lock_guard hold(gate_mutex_);
  auto entry = gate_entry();
  if (!entry) return Unexpected(std::move(entry).error());
  const GateUnwindWatch watch(gate_damaged_);
  return work();
}

template <typename F>
void SessionResumeManager::run_gated_unconditionally(F work) {
  const std::lock_guard hold(gate_mutex_);
  const GateUnwindWatch watch(gate_damaged_);
  work();
}

}  // namespace brimvale::app
