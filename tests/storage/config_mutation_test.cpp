/*
 * Checks the lock that lets one configuration change run at a time, together with the counter of
 * changes it keeps. The tests take leases by trying once, by waiting up to a limit, and by waiting
 * as a task that can be cancelled. A Holder usually plays the competing change on its own thread,
 * while the waiting coroutines run on a TaskRuntime. Each test then compares the result or error
 * and the counter, which rises with a successful acquisition unless it asks to keep the count, and
 * stays put on a refusal.
 */
#include "storage/config_mutation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/cancellation_notice.h"
#include "util/task_runtime.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LeaseResult = Result<ConfigurationMutationLease>;

// The full expected errors, so that kind and text are compared together. A cancelled task gets a
// subscription error, whereas the refusals and expired waits are conflicts.
const AppError kBusy = AppError::conflict(std::string(kConfigMutationBusyText));
const AppError kWaitExpired = AppError::conflict(std::string(kConfigMutationWaitExpiredText));
const AppError kTaskWaitExpired = AppError::conflict(std::string(kConfigMutationTaskWaitExpiredText));
const AppError kTaskCancelled = AppError::subscription(std::string(kConfigMutationTaskCancelledText));

// A task under the test's control: the test requests cancellation through the notice and counts
// how often the lock reports the task as waiting.
class FakeTask final : public LockWaitTask {
 public:
  bool cancel_requested() const override { return notice.requested(); }
  void mark_waiting() override { ++waiting_marks; }
  asio::awaitable<void> until_cancel_requested() override { return notice.wait(); }

  CancellationNotice notice;
  // Atomic because the mark is set from a runtime thread and read by the test thread.
  std::atomic<int> waiting_marks = 0;
};

// Holds the lock from the test thread for `hold`, then frees it (or frees it early when asked).
class Holder {
 public:
  Holder(ConfigurationMutationGuard& guard, Clock::duration hold) {
    // The lock is taken on the constructing thread, before the helper thread starts, so it is
    // already held when the constructor returns. This acquisition raises the counter by one, which
    // the expected counts below include.
    auto lease = guard.try_acquire();
    EXPECT_TRUE(lease.has_value());
    thread_ = std::thread([this, lease = std::move(lease), hold, released = released_.get_future()]() mutable {
      // Returns as soon as release() sets the promise, or after the full hold. A hold of 600
      // seconds therefore costs no time if the test releases early.
      released.wait_for(hold);
      { auto dropped = std::move(lease); }
      released_at_.store(Clock::now());
    });
  }
  ~Holder() { release(); }
  void release() {
    // Makes a second call harmless, which matters because the destructor calls this again after an
    // explicit release. Setting the promise twice would throw, and joining twice would fail.
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }
  // When the holder's lease was dropped; read it after release().
  Clock::time_point released_at() const { return released_at_.load(); }

 private:
  std::promise<void> released_;
  std::atomic<Clock::time_point> released_at_{};
  std::thread thread_;
};

TEST(ConfigMutation, TryFormGivesOneLeaseAtATimeAndEachDropFreesIt) {
  ConfigurationMutationGuard guard;
  {
    auto first = guard.try_acquire();
    ASSERT_TRUE(first.has_value());
    auto second = guard.try_acquire();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kBusy);
    EXPECT_EQ(guard.mutation_count(), 1u) << "a refusal changes nothing";

    // Moving the lease keeps the lock held; only the end of the last owner frees it.
    auto moved = std::move(*first);
    // The new attempt is made before the assignment, while `moved` owns the lock, so it is
    // refused. Replacing the emptied lease in `first` must not free the lock either.
    first = guard.try_acquire();
    EXPECT_FALSE(first.has_value());
  }
  auto again = guard.try_acquire();
  ASSERT_TRUE(again.has_value());
  // Four attempts were made and two succeeded, so the counter stands at 2.
  EXPECT_EQ(guard.mutation_count(), 2u);
}

TEST(ConfigMutation, AcquisitionsThatKeepTheCounterStillTakeTheLock) {
  ConfigurationMutationGuard guard;
  {
    auto theme = guard.try_acquire(MutationCount::Keep);
    ASSERT_TRUE(theme.has_value());
    // Keeping the counter affects only the count; the lock still shuts out other changes.
    EXPECT_FALSE(guard.try_lease().has_value());
  }
  EXPECT_EQ(guard.mutation_count(), 0u);
  // The lease is a temporary that ends with this statement, so the lock is free again while the
  // counter keeps the raise.
  EXPECT_TRUE(guard.try_lease().has_value());
  EXPECT_EQ(guard.mutation_count(), 1u);
}

TEST(ConfigMutation, SixteenConcurrentTryAcquirersNeverHoldAtOnce) {
  ConfigurationMutationGuard guard;
  std::atomic<int> holders = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<std::uint64_t> successes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = guard.try_lease();
        if (!lease) continue;
        ++successes;
        // fetch_add returns the value from before the addition, so anything but 0 means another
        // thread was inside at the same time.
        if (holders.fetch_add(1) != 0) ++overlaps;
        // Giving up the processor while holding the lease makes it likelier that other threads try
        // during the hold.
        std::this_thread::yield();
        // The decrement has to come before the lease ends with the loop body. The other way round,
        // the next owner could still see 1 and count an overlap that never happened.
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(successes.load(), 0u);
  // Of the 32000 attempts only the successful ones may count, however many were refused.
  EXPECT_EQ(guard.mutation_count(), successes.load());
}

asio::awaitable<Result<int>> fail_while_holding(ConfigurationMutationGuard& guard) {
  auto lease = CO_TRY(guard.try_acquire());
  // Suspending here makes the lease live across a wait inside the coroutine, so the failure that
  // follows must free it from there.
  co_await sleep_for(1ms);
  co_return fail(AppError::io("disk full"));
}

TEST(ConfigMutation, AChangeThatFailsAfterTakingTheLockFreesIt) {
  TaskRuntime runtime;
  ConfigurationMutationGuard guard;
  const auto outcome = runtime.block_on(fail_while_holding(guard));
  // This outer check only says that the coroutine ran to its end. The failed change is the inner
  // result, examined on the next line.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), AppError::io("disk full"));
  EXPECT_TRUE(guard.try_acquire().has_value());
}

struct Timed {
  LeaseResult result;
  Clock::duration elapsed;
};

asio::awaitable<Timed> timed_acquire(ConfigurationMutationGuard& guard, Clock::duration limit) {
  // The clock starts inside the coroutine, so the time needed to get it running is not counted as
  // waiting.
  const auto start = Clock::now();
  auto result = co_await guard.acquire(limit);
  co_return Timed{std::move(result), Clock::now() - start};
}

TEST(ConfigMutation, WaitingFormTakesTheLockOnceTheHolderLetsGo) {
  TaskRuntime runtime;
  ConfigurationMutationGuard guard;
  Holder holder(guard, 150ms);
  const auto timed = runtime.block_on(timed_acquire(guard, 2s));
  const auto acquired_at = Clock::now();
  holder.release();
  ASSERT_TRUE(timed.has_value());
  EXPECT_TRUE(timed->result.has_value());
  // The waiter's lease came only after the holder's was dropped, however loaded the machine is.
  EXPECT_GE(acquired_at, holder.released_at());
  EXPECT_EQ(guard.mutation_count(), 2u);
}

TEST(ConfigMutation, TwoSecondFormFailsAgainstALongerHolder) {
  TaskRuntime runtime;
  ConfigurationMutationGuard guard;
  // Released only when the test ends, so a loaded machine cannot let the wait win.
  Holder holder(guard, 600s);
  const auto timed = runtime.block_on(timed_acquire(guard, kConfigMutationWaitLimit));
  ASSERT_TRUE(timed.has_value());
  ASSERT_FALSE(timed->result.has_value());
  EXPECT_EQ(timed->result.error(), kWaitExpired);
  // Only a lower bound is checked, because a loaded machine may stretch the wait by any amount.
  EXPECT_GE(timed->elapsed, 2000ms);
  EXPECT_EQ(guard.mutation_count(), 1u);
}

TEST(ConfigMutation, BriefHoldFormWaitsOutAShortHoldAndRefusesALongOneAsBusy) {
  TaskRuntime runtime;
  ConfigurationMutationGuard guard;
  {
    // The limit is far beyond the hold, so a loaded machine cannot make the wait run out first.
    Holder holder(guard, 100ms);
    // The holder raised the counter to 1 and this acquisition keeps it, so the count is still 1
    // below.
    const LeaseResult kept = *runtime.block_on(guard.acquire_past_brief_hold(MutationCount::Keep, 60s));
    const auto acquired_at = Clock::now();
    holder.release();
    ASSERT_TRUE(kept.has_value());
    EXPECT_GE(acquired_at, holder.released_at());
    EXPECT_EQ(guard.mutation_count(), 1u);
  }
  {
    Holder holder(guard, 600s);  // released only when the test says so
    // Running out of time here yields the busy error, not the wait-expired error that acquire
    // gives. The counter goes to 2 through the new holder alone.
    const LeaseResult refused = *runtime.block_on(guard.acquire_past_brief_hold(MutationCount::Raise, 100ms));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kBusy);
    EXPECT_EQ(guard.mutation_count(), 2u);
  }
  // The second holder has been released and joined at the end of its block, so the lock is free.
  // The default form raises the counter, from 2 to 3.
  const LeaseResult raised = *runtime.block_on(guard.acquire_past_brief_hold());
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(guard.mutation_count(), 3u);
}

asio::awaitable<Timed> timed_task_acquire(ConfigurationMutationGuard& guard, LockWaitTask& task,
                                          Clock::duration limit) {
  const auto start = Clock::now();
  auto result = co_await guard.acquire_or_cancel(task, limit, 10ms);
  co_return Timed{std::move(result), Clock::now() - start};
}

// One wait by a task: what happens around it, and the result, waiting marks, counter and duration
// expected from it. The defaults describe a free lock and a task that is not cancelled.
struct TaskWaitCase {
  const char* name;
  bool cancelled_before = false;
  std::optional<Clock::duration> held_for = std::nullopt;      // another change holds the lock this long
  std::optional<Clock::duration> cancel_after = std::nullopt;  // the task is cancelled during the wait
  Clock::duration limit = kConfigMutationTaskWaitLimit;
  std::optional<AppError> error = std::nullopt;                // empty: the wait gives a lease
  int waiting_marks = 0;
  // Includes the holder's own acquisition: 1 if only the holder got the lock, 2 if the task got it
  // afterwards.
  std::uint64_t count = 0;
  Clock::duration at_least = 0ms;
  // Far below the 30-second hold, so the cancelled wait can meet it only by ending early.
  Clock::duration at_most = 4s;
};

TEST(ConfigMutation, TaskWaitFollowsCancellationLockAndLimit) {
  // clang-format off
  const TaskWaitCase cases[] = {
      {.name = "cancelled beforehand, even with the lock free", .cancelled_before = true, .error = kTaskCancelled},
      {.name = "a free lock is taken without showing the task waiting", .count = 1},
      {.name = "the lock comes free during the wait", .held_for = 100ms, .waiting_marks = 1, .count = 2,
       .at_least = 90ms},
      {.name = "the holder keeps the lock past the limit", .held_for = 10s, .limit = 200ms, .error = kTaskWaitExpired,
       .waiting_marks = 1, .count = 1, .at_least = 200ms},
      {.name = "cancelling ends the eight-second wait at once", .held_for = 30s, .cancel_after = 100ms,
       .error = kTaskCancelled, .waiting_marks = 1, .count = 1, .at_least = 90ms},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRuntime runtime;
    ConfigurationMutationGuard guard;
    FakeTask task;
    // With the lock free and cancellation already requested, the expected count of 0 shows that
    // the lock is not even taken briefly.
    if (c.cancelled_before) task.notice.request();
    std::optional<Holder> holder;
    // Built in place because its thread keeps a pointer to the Holder, which therefore must not
    // move. Its hold begins before the timed wait does, which is why a 100 ms hold is checked
    // against only 90 ms.
    if (c.held_for) holder.emplace(guard, *c.held_for);
    std::thread canceller;
    if (c.cancel_after) {
      canceller = std::thread([&task, delay = *c.cancel_after] {
        std::this_thread::sleep_for(delay);
        task.notice.request();
      });
    }
    const auto timed = runtime.block_on(timed_task_acquire(guard, task, c.limit));
    // Joined before the first ASSERT, since an early return with a joinable thread would end the
    // whole program.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(timed.has_value());
    if (c.error) {
      ASSERT_FALSE(timed->result.has_value());
      EXPECT_EQ(timed->result.error(), *c.error);
    } else {
      EXPECT_TRUE(timed->result.has_value());
    }
    EXPECT_EQ(task.waiting_marks.load(), c.waiting_marks);
    EXPECT_EQ(guard.mutation_count(), c.count);
    EXPECT_GE(timed->elapsed, c.at_least);
    EXPECT_LE(timed->elapsed, c.at_most);
  }
}

TEST(ConfigMutation, CancellationWinsOverALockFreedRightAfterIt) {
  TaskRuntime runtime;
  ConfigurationMutationGuard guard;
  FakeTask task;
  Holder holder(guard, 30s);
  std::promise<Timed> outcome;
  auto finished = outcome.get_future();
  // block_on occupies the thread that calls it, so the wait needs a thread of its own while this
  // one cancels and releases.
  std::thread waiter([&] { outcome.set_value(*runtime.block_on(timed_task_acquire(guard, task, 8s))); });
  // Gives the waiter time to start waiting. If it is slower than this, it finds the cancellation
  // already requested and must still give the same error.
  std::this_thread::sleep_for(50ms);
  // The request must come before the release: once the lock is free the task is already cancelled,
  // so taking the lock would be the wrong result.
  task.notice.request();
  holder.release();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  const auto timed = finished.get();
  waiter.join();
  ASSERT_FALSE(timed.result.has_value());
  EXPECT_EQ(timed.result.error(), kTaskCancelled);
  EXPECT_EQ(guard.mutation_count(), 1u) << "only the holder's acquisition counts";
}

asio::awaitable<void> hold_until_cancelled(ConfigurationMutationGuard& guard, std::promise<void>& holding) {
  auto lease = guard.try_acquire();
  // Set after the attempt to take the lock, so a test that has waited for this promise can rely on
  // that attempt being over.
  holding.set_value();
  co_await sleep_for(1h);
  // A cancelled task reaches here with the wait cut short and unwinds with the lease.
  co_await sleep_for(1h);
}

TEST(ConfigMutation, ACancelledTaskFreesTheLeaseItHeld) {
  TaskRuntime runtime;
  ConfigurationMutationGuard guard;
  std::promise<void> holding;
  auto handle = runtime.spawn(hold_until_cancelled(guard, holding));
  ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(guard.try_lease().has_value());
  handle.cancel();
  bool freed = false;
  // Cancellation takes effect on a runtime thread at some later moment, so the test polls, with
  // pauses that add up to about 5 seconds at most. A successful try drops its lease at once.
  for (int i = 0; i < 1000 && !freed; ++i) {
    freed = guard.try_lease().has_value();
    if (!freed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(freed);
}

TEST(ConfigMutation, ATaskDestroyedWhileHoldingTheLeaseFreesIt) {
  // The guard and the promise are declared outside the block because the coroutine refers to both
  // and they must outlive the runtime that destroys it.
  ConfigurationMutationGuard guard;
  std::promise<void> holding;
  {
    TaskRuntime runtime;
    runtime.spawn(hold_until_cancelled(guard, holding));
    ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(guard.try_lease().has_value());
  }
  EXPECT_TRUE(guard.try_lease().has_value());
}

asio::awaitable<void> wait_for_lock(ConfigurationMutationGuard& guard, std::atomic<int>& done) {
  auto lease = co_await guard.acquire(30s, 10ms);
  // Counted while the lease is still held; the lease ends with the coroutine and lets the next
  // waiter in.
  ++done;
}

asio::awaitable<int> quick_answer() { co_return 42; }

TEST(ConfigMutation, ManyWaitersDoNotStarveTwoWorkers) {
  TaskRuntime runtime(TaskRuntimeOptions{.worker_threads = 2});
  ConfigurationMutationGuard guard;
  std::atomic<int> done = 0;
  {
    Holder holder(guard, 30s);
    for (int i = 0; i < 100; ++i) runtime.spawn(wait_for_lock(guard, done));
    std::this_thread::sleep_for(50ms);
    // With 100 waiters on two workers, this answer could not arrive if each waiter blocked a
    // worker thread while the lock was held.
    EXPECT_EQ(runtime.block_on(quick_answer()), 42);
    EXPECT_EQ(done.load(), 0);
  }
  // Every waiter gets its turn once the holder has gone.
  for (int i = 0; i < 2000 && done < 100; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 100);
  // One acquisition by the holder and one by each of the 100 waiters.
  EXPECT_EQ(guard.mutation_count(), 101u);
}

}  // namespace
}  // namespace brimvale
