/*
 * Checks a one-shot cancellation signal with coroutines that park in wait() and add to an atomic
 * counter once past it, so the test thread can read from that count who has been released.
 */
#include "util/cancellation_notice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/task_runtime.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_and_count(CancellationNotice& notice, std::atomic<int>& woken) {
  co_await notice.wait();
  ++woken;
}

TEST(CancellationNotice, ARequestWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  TaskRuntime runtime;
  CancellationNotice notice;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 20; ++i) runtime.spawn(wait_and_count(notice, woken));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken.load(), 0);
  EXPECT_FALSE(notice.requested());

  EXPECT_TRUE(notice.request());
  EXPECT_FALSE(notice.request()) << "only the first request counts";
  EXPECT_TRUE(notice.requested());
  // Tasks resume on the runtime's own schedule, so the count is polled for about 5 s (1000 rounds
  // of 5 ms) and the loop ends early once it reaches 20.
  for (int i = 0; i < 1000 && woken < 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woken.load(), 20);

  EXPECT_TRUE(runtime.block_on(notice.wait()).has_value());
}

TEST(CancellationNotice, AWaiterWhoseTaskIsCancelledLeavesWithoutARequest) {
  TaskRuntime runtime;
  CancellationNotice notice;
  std::atomic<int> woken = 0;
  auto handle = runtime.spawn(wait_and_count(notice, woken));
  std::this_thread::sleep_for(20ms);
  handle.cancel();
  for (int i = 0; i < 1000 && woken < 1; ++i) std::this_thread::sleep_for(5ms);
  // Cancelling the task makes wait() return rather than dropping the coroutine there, so the
  // increment after it still runs.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(notice.requested());
}

}  // namespace
}  // namespace brimvale
