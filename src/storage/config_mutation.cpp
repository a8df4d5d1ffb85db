/*
 * Claims and frees one atomic busy flag that the guard and its leases share through a shared
 * pointer. The waiting and non-waiting forms both claim it through try_lease, so the
 * compare-and-swap and the counting stay in one place. The waiting forms repeat that step between
 * timer sleeps and differ in when they check the deadline and in the text they fail with.
 * Destroying or overwriting a lease clears the flag, so callers have no unlock call to make.
 */
#include "storage/config_mutation.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>
#include <variant>

#include "util/task_runtime.h"

namespace brimvale {

namespace {

using SteadyClock = std::chrono::steady_clock;

Unexpected conflict(std::string_view text) { return fail(AppError::conflict(std::string(text))); }

Unexpected task_cancelled() { return fail(AppError::subscription(std::string(kConfigMutationTaskCancelledText))); }

}  // namespace

// Frees the lock this lease already holds before taking over the other's. Without the self check,
// assigning a lease to itself would free a lock still in use.
ConfigurationMutationLease& ConfigurationMutationLease::operator=(ConfigurationMutationLease&& other) noexcept {
  if (this != &other) {
    release();
    busy_ = std::move(other.busy_);
  }
  return *this;
}

ConfigurationMutationLease::~ConfigurationMutationLease() { release(); }

// A moved-from lease has a null pointer and does nothing here. The reset makes a second call
// harmless: it cannot clear a flag that another holder has claimed since. The release store pairs
// with the compare-and-swap in try_lease, so the next holder sees what this one wrote.
void ConfigurationMutationLease::release() {
  if (!busy_) return;
  busy_->store(false, std::memory_order_release);
  busy_.reset();
}

ConfigurationMutationGuard::ConfigurationMutationGuard() : busy_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<ConfigurationMutationLease> ConfigurationMutationGuard::try_lease(MutationCount count) {
  bool expected = false;
  if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
  // Counted only after the claim succeeds, so failed polling attempts leave the counter unchanged.
  if (count == MutationCount::Raise) mutation_count_.fetch_add(1);
  return ConfigurationMutationLease(busy_);
}

void ConfigurationMutationGuard::count_change(const ConfigurationMutationLease& held) {
  (void)held;  // its existence is the proof the flag is held
  mutation_count_.fetch_add(1);
}

Result<ConfigurationMutationLease> ConfigurationMutationGuard::try_acquire(MutationCount count) {
  auto lease = try_lease(count);
  if (!lease) return conflict(kConfigMutationBusyText);
  return std::move(*lease);
}

asio::awaitable<Result<ConfigurationMutationLease>> ConfigurationMutationGuard::acquire(SteadyClock::duration limit,
                                                                                       SteadyClock::duration step) {
  return poll(MutationCount::Raise, limit, step, kConfigMutationWaitExpiredText);
}

asio::awaitable<Result<ConfigurationMutationLease>> ConfigurationMutationGuard::acquire_past_brief_hold(
    MutationCount count, SteadyClock::duration limit) {
  return poll(count, limit, kConfigMutationRetryStep, kConfigMutationBusyText);
}

asio::awaitable<Result<ConfigurationMutationLease>> ConfigurationMutationGuard::poll(MutationCount count,
                                                                                    SteadyClock::duration limit,
                                                                                    SteadyClock::duration step,
                                                                                    std::string_view expired_text) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto lease = try_lease(count);
    if (lease) co_return std::move(*lease);
    // Checked after the attempt, so even a zero limit gets one try. With a limit of 120 ms and a
    // step of 50 ms, tries fall at about 0, 50, 100 and 150 ms.
    if (SteadyClock::now() >= deadline) co_return conflict(expired_text);
    const bool slept = co_await sleep_for(step);
    // A waiter whose own task was cancelled gives up; its caller unwinds anyway.
    if (!slept) co_return conflict(expired_text);
  }
}

asio::awaitable<Result<ConfigurationMutationLease>> ConfigurationMutationGuard::acquire_or_cancel(
    LockWaitTask& task, SteadyClock::duration limit, SteadyClock::duration step) {
  if (task.cancel_requested()) co_return task_cancelled();
  auto lease = try_lease();
  if (lease) co_return std::move(*lease);
  task.mark_waiting();
  // Catches a cancellation that arrived since the first check, before any timer is started.
  if (task.cancel_requested()) co_return task_cancelled();

  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other; index 0 is the cancellation, index 1 the
  // polling result.
  auto raced = co_await (task.until_cancel_requested() || poll_for_task(task, limit, step));
  if (raced.index() == 0) co_return task_cancelled();
  co_return std::move(std::get<1>(raced));
}

// Sleeps first and checks the deadline before each attempt, so no attempt is made once it has passed;
// the cancellation is looked at before each attempt, so a cancelled task never takes the lock (nor
// raises the change counter).
asio::awaitable<Result<ConfigurationMutationLease>> ConfigurationMutationGuard::poll_for_task(LockWaitTask& task,
                                                                                             SteadyClock::duration limit,
                                                                                             SteadyClock::duration step) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    const bool slept = co_await sleep_for(step);
    if (!slept || task.cancel_requested()) co_return task_cancelled();
    // Unlike poll, this gives up before trying: with 120 ms and 50 ms it tries at about 50 and 100
    // ms, then fails at 150.
    if (SteadyClock::now() >= deadline) co_return conflict(kConfigMutationTaskWaitExpiredText);
    auto lease = try_lease();
    if (lease) co_return std::move(*lease);
  }
}

}  // namespace brimvale
