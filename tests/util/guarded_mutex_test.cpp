/*
 * Exercises a mutex that owns its value and hands out guards through lock() and try_lock(), each
 * giving either a guard or a LockFailure. The central rule is that a guard destroyed because an
 * exception leaves its scope marks the mutex as damaged, and later attempts are then refused.
 * Exceptions that begin and end inside the holder, or were already in flight when it locked, leave
 * the mutex usable.
 */
#include "util/guarded_mutex.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(GuardedMutex, GivesTheOwnedValueAndKeepsChanges) {
  GuardedMutex<std::vector<int>> values(3, 7);
  {
    // The block ends the first guard's life before the second lock() below, which would otherwise
    // wait on its own thread.
    auto guard = values.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->push_back(8);
  }
  auto guard = values.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (std::vector<int>{7, 7, 7, 8}));
}

TEST(GuardedMutex, HolderThatUnwindsDamagesItForGood) {
  GuardedMutex<int> counter(0);
  EXPECT_THROW(
      {
        auto guard = counter.lock();
        **guard = 1;  // half-way through a change
        throw std::runtime_error("interrupted");
      },
      std::runtime_error);
  EXPECT_TRUE(counter.is_damaged());
  EXPECT_EQ(counter.lock().error(), LockFailure::Damaged);
  EXPECT_EQ(counter.try_lock().error(), LockFailure::Damaged);
  // Reporting the failure does not clear it: a repeated lock() gets the same answer.
  EXPECT_EQ(counter.lock().error(), LockFailure::Damaged);
}

TEST(GuardedMutex, ExceptionsCaughtInsideTheHolderDamageNothing) {
  GuardedMutex<int> counter(0);
  {
    auto guard = counter.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      **guard = 2;
    }
  }
  EXPECT_FALSE(counter.is_damaged());
  EXPECT_EQ(**counter.lock(), 2);
}

// Takes and releases the lock normally while an exception is already unwinding the caller.
struct UsesLockWhileUnwinding {
  GuardedMutex<int>& mutex;
  // Runs while the exception from the test body is still propagating, so the guard is both created
  // and destroyed in the middle of an unwind.
  ~UsesLockWhileUnwinding() {
    auto guard = mutex.lock();
    if (guard) **guard += 1;
  }
};

TEST(GuardedMutex, HolderEnteredDuringUnwindingAndLeftNormallyDamagesNothing) {
  GuardedMutex<int> counter(0);
  try {
    UsesLockWhileUnwinding user{counter};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(counter.is_damaged());
  EXPECT_EQ(**counter.lock(), 1);
}

TEST(GuardedMutex, TestHookRefusesEveryLaterHolder) {
  GuardedMutex<std::string> text("kept");
  text.damage_for_test();
  EXPECT_TRUE(text.is_damaged());
  EXPECT_EQ(text.lock().error(), LockFailure::Damaged);
  EXPECT_EQ(text.try_lock().error(), LockFailure::Damaged);
}

TEST(GuardedMutex, TryLockIsRefusedAsBusyWhileHeldAndSucceedsAfter) {
  GuardedMutex<int> value(5);
  {
    auto held = value.lock();
    ASSERT_TRUE(held.has_value());
    std::thread other([&] { EXPECT_EQ(value.try_lock().error(), LockFailure::Busy); });
    other.join();
  }
  auto guard = value.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 5);
}

TEST(GuardedMutex, WaiterIsRefusedWhenTheHolderBeforeItUnwinds) {
  GuardedMutex<int> value(0);
  std::atomic<bool> waiter_started = false;
  std::optional<LockFailure> waiter_result;
  // Declared outside the try so that it can be joined after the catch; destroying a joinable
  // std::thread during unwinding would terminate the process.
  std::thread waiter;
  try {
    auto guard = value.lock();
    waiter = std::thread([&] {
      waiter_started = true;
      auto taken = value.lock();
      waiter_result = taken ? std::nullopt : std::optional(taken.error());
    });
    while (!waiter_started) std::this_thread::yield();
    // The flag only shows that the waiter is about to call lock(), so it may arrive before or
    // after this unwinding. Both orders must end in Damaged.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Joining first makes the plain optional written by the waiter readable here without a race.
  waiter.join();
  EXPECT_EQ(waiter_result, LockFailure::Damaged);
}

TEST(GuardedMutex, SerialisesConcurrentHolders) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5000;
  struct Pair {
    long a = 0;
    long b = 0;  // always equal to `a` outside a holder
  };
  GuardedMutex<Pair> pair;
  std::atomic<int> torn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = (t % 2 == 0) ? pair.lock() : pair.try_lock();
        if (!guard) {
          if (guard.error() != LockFailure::Busy) ++torn;
          --i;  // a busy try counts for nothing; try again
          continue;
        }
        if ((*guard)->a != (*guard)->b) ++torn;
        ++(*guard)->a;
        ++(*guard)->b;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(pair.is_damaged());
  // 6 threads with 5000 completed rounds each give 30000; a lost increment would leave the total
  // smaller.
  EXPECT_EQ((*pair.lock())->a, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace brimvale
