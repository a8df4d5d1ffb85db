/*
 * Lets a manual command take over from an automatic session resume. Each resume round holds a
 * generation number; take_manual_control raises it, so the old round's set_status_if_current and
 * is_resume_current calls no longer succeed, and then wakes the tasks in wait_until_superseded
 * through WakeSignal. begin_manual_operation strings this together: take control, publish the new
 * status, then obtain the configuration lease. The status has its own lock, separate from the gate
 * mutex that try_run_gated_for_cleanup tries.
 */
#include "app/session_resume.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "records/events.h"
#include "util/task_runtime.h"

namespace brimvale::app {

namespace {

// Decides what take_manual_control reports, and so whether begin_manual_operation retries for the
// lease itself or goes through acquire_past_brief_hold.
bool resumption_in_progress(ResumePhase phase) {
  return phase == ResumePhase::Pending || phase == ResumePhase::Restoring || phase == ResumePhase::WaitingNetwork;
}

}  // namespace

std::uint64_t WakeSignal::ticket() const {
  std::lock_guard lock(mutex_);
  return round_;
}

void WakeSignal::wake_all() {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    ++round_;
    woken.swap(waiters_);
  }
  // A timer belongs to its waiter's executor; cancelling it there keeps this thread off its handlers.
  for (auto& timer : woken) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

asio::awaitable<void> WakeSignal::wait(std::uint64_t ticket) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  // The expiry time never comes, so this timer ends only by a cancel, from wake_all or from the
  // task's own cancellation.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // With ticket 5 taken and one wake_all since, round_ is 6: that wake is past and will not
    // reach this timer, so return at once.
    if (round_ != ticket) co_return;
    waiters_.push_back(timer);
  }
  std::error_code woken;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
  std::lock_guard lock(mutex_);
  // wake_all has already taken the timer out of the list; the erase matters when the task's own
  // cancellation ended the wait.
  std::erase(waiters_, timer);
}

SessionResumeManager::SessionResumeManager(lifecycle::LifecycleWord& word) : word_(word) {}

SessionResumeStatus SessionResumeManager::snapshot() {
  auto status = status_.lock();
  if (!status) return SessionResumeStatus{false, ResumePhase::Paused, std::string(kResumeStatusUnreadableText)};
  return SessionResumeStatus{(*status)->unexpected_exit, (*status)->phase, (*status)->message};
}

bool SessionResumeManager::take_manual_control() {
  bool interrupted = false;
  if (auto status = status_.lock()) {
    ResumeState& state = **status;
    interrupted = resumption_in_progress(state.phase);
    // For example from 7 to 8: a round still holding 7 then gets NotCurrent and cannot overwrite
    // the Idle status set here.
    ++state.generation;
    state.message = std::string(kManualControlText);
    state.unexpected_exit = false;
    state.phase = ResumePhase::Idle;
  }
  // Comes after the generation change and outside the status lock: a waiter woken earlier could
  // find its round still current and sleep again. It also runs when the status is unreadable,
  // which is_resume_current counts as not current.
  wake_.wake_all();
  return interrupted;
}

std::optional<std::uint64_t> SessionResumeManager::begin_resume_round(ResumePhase phase, std::string message) {
  auto status = status_.lock();
  if (!status || exiting()) return std::nullopt;
  ResumeState& state = **status;
  ++state.generation;
  state.phase = phase;
  state.message = std::move(message);
  state.unexpected_exit = false;
  return state.generation;
}

SessionResumeManager::StatusChange SessionResumeManager::set_status_if_current(std::uint64_t generation,
                                                                              ResumePhase phase, std::string message) {
  auto status = status_.lock();
  if (!status) return StatusChange::Damaged;
  ResumeState& state = **status;
  // Compared and written under one lock, so a takeover cannot slip in between; a separate
  // is_resume_current call before the write would leave that gap.
  if (exiting() || state.generation != generation) return StatusChange::NotCurrent;
  state.phase = phase;
  state.message = std::move(message);
  return StatusChange::Changed;
}

bool SessionResumeManager::is_resume_current(std::uint64_t generation) {
  if (exiting()) return false;
  auto status = status_.lock();
  return status && (*status)->generation == generation;
}

asio::awaitable<void> SessionResumeManager::wait_until_superseded(std::uint64_t generation) {
  for (;;) {
    // The ticket comes before the check, so a takeover right after the check still wakes this wait.
    const std::uint64_t ticket = wake_.ticket();
    if (!is_resume_current(generation)) co_return;
    co_await wake_.wait(ticket);
    // wait returns normally on cancellation too, so without this test the loop would go round
    // again.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Result<void> SessionResumeManager::gate_entry() const {
  if (gate_damaged_.load()) return fail(AppError::runtime(std::string(kGateDamagedText)));
  if (exiting()) return fail(AppError::conflict(std::string(kAppExitingText)));
  if (!word_.open_sample()) return fail(AppError::conflict(std::string(kAppExitingText)));
  return {};
}

bool SessionResumeManager::try_run_gated_for_cleanup(const std::function<void()>& work) {
  const std::unique_lock hold(gate_mutex_, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  // Declared after hold and so destroyed before it: the watch ends while the gate is still held,
  // also when work throws.
  const GateUnwindWatch watch(gate_damaged_);
  work();
  return true;
}

void publish_session_resume_status(SessionResumeManager& manager, const ResumeStatusOutlets& outlets) {
  const SessionResumeStatus logged = manager.snapshot();
  if (outlets.log_info) outlets.log_info(kResumeLogSource, logged.message);
  // A fresh snapshot: the event shows the latest status even when it moved on while the line was written.
  const SessionResumeStatus sent = manager.snapshot();
  outlets.events.emit(events::kSessionResumeStatus, to_json_value(sent));
}

asio::awaitable<Result<ConfigurationMutationLease>> begin_manual_operation(SessionResumeManager& manager,
                                                                          ConfigurationMutationGuard& config_lock,
                                                                          const ResumeStatusOutlets& outlets,
                                                                          ManualLockRetry retry) {
  // Not undone if the lease is then refused: the interrupted round stays superseded.
  const bool interrupted = manager.take_manual_control();
  publish_session_resume_status(manager, outlets);
  if (!interrupted) {
    auto waiting = config_lock.acquire_past_brief_hold(MutationCount::Raise, retry.brief_hold);
    co_return co_await std::move(waiting);
  }
  // 0 attempts count as 1, and 3 attempts mean up to three tries with two pauses between them.
  const std::size_t attempts = std::max<std::size_t>(1, retry.attempts);
  for (std::size_t attempt = 1;; ++attempt) {
    auto lease = config_lock.try_lease();
    if (lease) co_return std::move(*lease);
    // A pass that was just interrupted is known to let go soon: it is given the retry's attempts.
    if (attempt >= attempts) break;
    const bool slept = co_await sleep_for(retry.pause);
    if (!slept) break;  // the command itself was cancelled
  }
  co_return fail(AppError::conflict(std::string(kConfigMutationBusyText)));
}

}  // namespace brimvale::app
