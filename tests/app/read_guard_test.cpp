/*
 * Checks that guarded reads run blocking bodies under a limited number of permits, give up after
 * set times, and refuse results that a lifecycle change may have made stale. start_read() spawns a
 * coroutine on the runtime and hands its outcome to the test thread as a future, while a Latch
 * keeps bodies inside so that permits stay taken. A test must open its latch before it asks for
 * the results of held bodies, and the latch, guard and word must outlive the bodies that use them.
 * The final test covers the command wrapper that turns a guarded result into a reply for the page.
 */
#include "app/read_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/guarded_read.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Outcome = ReadOutcome<int>;
using Body = std::function<Outcome()>;

CommandError runtime_error_of(std::string_view text) { return to_command_error(AppError::runtime(std::string(text))); }
CommandError lifecycle_refusal() {
  return to_command_error(AppError::conflict(std::string(kReadLifecycleConflictText)));
}

// Keeps bodies inside until the test opens it.
class Latch {
 public:
  // May be called once per latch, because a second set_value() on the same promise throws.
  void open() { opened_.set_value(); }
  void wait() const { future_.wait(); }

 private:
  // Must stay above future_, whose initializer takes its future from this promise. The shared
  // future lets several bodies wait on one latch.
  std::promise<void> opened_;
  std::shared_future<void> future_ = opened_.get_future().share();
};

std::future<Outcome> start_read(TaskRuntime& runtime, ReadGuard& guard, Body body) {
  auto out = std::make_shared<std::promise<Outcome>>();
  auto done = out->get_future();
  // Captures nothing and takes all it needs as parameters, which are kept in the coroutine's
  // frame. The lambda object itself is gone when start_read() returns, while the coroutine may
  // still be running, so captures would dangle.
  auto read = [](ReadGuard& guard, Body body, std::shared_ptr<std::promise<Outcome>> out) -> asio::awaitable<void> {
    auto run = guard.run(std::move(body));
    out->set_value(co_await std::move(run));
  };
  runtime.spawn(read(guard, std::move(body), out));
  return done;
}

// Tests the condition before the deadline, so one that already holds succeeds at once; otherwise
// it looks again every 2 ms.
template <typename Predicate>
bool guard_eventually(Predicate holds, SteadyClock::duration limit = 5s) {
  const auto deadline = SteadyClock::now() + limit;
  while (!holds()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Four permits, as with the real limits, but with shorter times.
ReadGuardLimits short_limits() { return ReadGuardLimits{4, 200ms, 2s}; }

// Starts `count` reads whose bodies stay inside until `latch` opens (body i gives i), and returns once
// `inside` of them are running.
std::vector<std::future<Outcome>> start_held_reads(TaskRuntime& runtime, ReadGuard& guard, const Latch& latch,
                                                   int count, int inside) {
  // Shared and copied into each body, because with count 8 and inside 4 the other four start after
  // this function has returned.
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<Outcome>> reads;
  for (int i = 0; i < count; ++i) {
    reads.push_back(start_read(runtime, guard, [&latch, started, i]() -> Outcome {
      ++*started;
      latch.wait();
      return i;
    }));
  }
  EXPECT_TRUE(guard_eventually([&] { return *started == inside; }));
  return reads;
}

TEST(ReadGuard, AFifthReadFailsBusyAfterTwoSecondsWhileFourBodiesRun) {
  TaskRuntime runtime;
  ReadGuard guard(runtime);  // the real limits
  Latch latch;
  auto slow = start_held_reads(runtime, guard, latch, 4, 4);

  std::atomic<bool> fifth_ran = false;
  const auto asked = SteadyClock::now();
  auto fifth = start_read(runtime, guard, [&]() -> Outcome {
    fifth_ran = true;
    return 5;
  });
  // Returns while the latch is still closed, so the refusal comes from the wait limit and not from
  // a permit coming free.
  const Outcome refused = fifth.get();
  const auto waited = SteadyClock::now() - asked;
  EXPECT_EQ(refused, Outcome(std::unexpected(runtime_error_of(kReadBusyText))));
  // Bounds around two seconds: 100 ms of slack below for timer precision, and a wide margin above
  // for a busy machine.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 6s);
  EXPECT_FALSE(fifth_ran);

  latch.open();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slow[i].get(), Outcome(i));
  // Polled, since a permit may come back slightly after its read's outcome is delivered.
  EXPECT_TRUE(guard_eventually([&] { return guard.free_permits() == 4; }));
}

TEST(ReadGuard, ABodyOutlivingTenSecondsTimesOutAndKeepsItsPermitUntilItEnds) {
  TaskRuntime runtime;
  ReadGuard guard(runtime);  // the real limits
  Latch latch;
  std::atomic<bool> body_ended = false;
  const auto asked = SteadyClock::now();
  auto read = start_read(runtime, guard, [&]() -> Outcome {
    latch.wait();
    body_ended = true;
    return 12;
  });
  const Outcome outcome = read.get();
  const auto waited = SteadyClock::now() - asked;
  EXPECT_EQ(outcome, Outcome(std::unexpected(runtime_error_of(kReadTimeoutText))));
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 15s);

  // The command gave up, the body did not: its permit stays taken until it returns.
  EXPECT_FALSE(body_ended);
  // One of four permits is still out. Giving it back at the timeout would let more than four
  // bodies run at once.
  EXPECT_EQ(guard.free_permits(), 3u);
  latch.open();
  // Also keeps the latch and body_ended alive until the body that refers to them has left.
  EXPECT_TRUE(guard_eventually([&] { return guard.free_permits() == 4; }));
  EXPECT_TRUE(body_ended);
}

TEST(ReadGuard, WaitersAreServedInTheOrderTheyAsked) {
  TaskRuntime runtime;
  // A single permit makes the waiters run one after another, so the recorded order is the order in
  // which they were served.
  ReadGuard guard(runtime, ReadGuardLimits{1, 5s, 5s});
  Latch latch;
  auto holder = std::move(start_held_reads(runtime, guard, latch, 1, 1).front());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<Outcome>> waiters;
  for (int i = 1; i <= 4; ++i) {
    waiters.push_back(start_read(runtime, guard, [&, i]() -> Outcome {
      const std::lock_guard lock(order_mutex);
      order.push_back(i);
      return i;
    }));
    std::this_thread::sleep_for(30ms);  // each one queued before the next asks
  }
  latch.open();
  EXPECT_EQ(holder.get(), Outcome(0));
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.get().has_value());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ReadGuard, ALifecycleChangeAroundTheBodyGivesTheConflict) {
  struct Case {
    const char* name;
    std::function<void(lifecycle::LifecycleWord&)> during_body;
  };
  // The cancelled case matters most: the word is open again when the body ends, yet the read must
  // still fail. Checking only that it is open at the end would miss the change.
  const std::vector<Case> cases = {
      {"session end announced", [](auto& word) { (void)word.apply(lifecycle::Transition::SessionEndQuery); }},
      {"session end announced and cancelled",
       [](auto& word) {
         (void)word.apply(lifecycle::Transition::SessionEndQuery);
         (void)word.apply(lifecycle::Transition::SessionEndCancelled);
       }},
      {"shutdown", [](auto& word) { (void)word.apply(lifecycle::Transition::BeginShutdown); }},
  };
  TaskRuntime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle::LifecycleWord word;
    ReadGuard guard(runtime, short_limits(), word);
    auto succeeded = start_read(runtime, guard, [&]() -> Outcome {
      c.during_body(word);
      return 1;
    });
    EXPECT_EQ(succeeded.get(), Outcome(std::unexpected(lifecycle_refusal())));

    // A fresh word, as the first one has been moved by its body and might refuse this read before
    // the body ran. This body fails with its own error, and the conflict must replace it.
    lifecycle::LifecycleWord failing_word;
    ReadGuard failing_guard(runtime, short_limits(), failing_word);
    auto failed = start_read(runtime, failing_guard, [&]() -> Outcome {
      c.during_body(failing_word);
      return std::unexpected(to_command_error(AppError::not_found("profile x")));
    });
    EXPECT_EQ(failed.get(), Outcome(std::unexpected(lifecycle_refusal())));
    // Bodies and permits have to be finished before the words and guards of this round go out of
    // scope.
    EXPECT_TRUE(guard_eventually([&] { return guard.free_permits() == 4 && failing_guard.free_permits() == 4; }));
  }
}

TEST(ReadGuard, AWordThatIsNotOpenRefusesAtOnceWithoutRunningTheBody) {
  TaskRuntime runtime;
  for (auto transition : {lifecycle::Transition::SessionEndQuery, lifecycle::Transition::BeginShutdown,
                          lifecycle::Transition::TakeForUpdate}) {
    lifecycle::LifecycleWord word;
    // Applied before the read is asked for, unlike in the test above, so the body must not run at
    // all.
    ASSERT_TRUE(word.apply(transition).has_value());
    ReadGuard guard(runtime, short_limits(), word);
    std::atomic<bool> ran = false;
    auto read = start_read(runtime, guard, [&]() -> Outcome {
      ran = true;
      return 1;
    });
    EXPECT_EQ(read.get(), Outcome(std::unexpected(lifecycle_refusal())));
    EXPECT_FALSE(ran);
  }
}

TEST(ReadGuard, TheBodysOwnOutcomePassesThroughAndAFaultReturnsItsPermit) {
  TaskRuntime runtime;
  lifecycle::LifecycleWord word;
  ReadGuard guard(runtime, short_limits(), word);
  const CommandError own = to_command_error(AppError::not_found("profile 1"));
  EXPECT_EQ(start_read(runtime, guard, [&]() -> Outcome { return std::unexpected(own); }).get(),
            Outcome(std::unexpected(own)));
  EXPECT_EQ(start_read(runtime, guard, []() -> Outcome { return 7; }).get(), Outcome(7));
  // An exception from a body becomes an error value with the interrupted text instead of escaping
  // into the runtime.
  EXPECT_EQ(start_read(runtime, guard, []() -> Outcome { throw std::runtime_error("broken"); }).get(),
            Outcome(std::unexpected(runtime_error_of(kReadInterruptedText))));
  // All four are back, including the one held by the body that threw.
  EXPECT_TRUE(guard_eventually([&] { return guard.free_permits() == 4; }));
}

TEST(ReadGuard, AClosedPoolRefusesWaitersAndLaterReads) {
  TaskRuntime runtime;
  lifecycle::LifecycleWord word;
  ReadGuard guard(runtime, ReadGuardLimits{1, 5s, 5s}, word);
  Latch latch;
  auto holder = std::move(start_held_reads(runtime, guard, latch, 1, 1).front());
  auto waiter = start_read(runtime, guard, []() -> Outcome { return 1; });
  // Gives the waiter time to queue behind the one permit, so that close() meets it waiting.
  std::this_thread::sleep_for(30ms);
  guard.close();
  const Outcome stopped(std::unexpected(runtime_error_of(kReadStoppedText)));
  EXPECT_EQ(waiter.get(), stopped);
  EXPECT_EQ(start_read(runtime, guard, []() -> Outcome { return 2; }).get(), stopped);
  latch.open();
  // Closing turns away waiting and later reads, but a body already inside finishes and its value
  // is delivered.
  EXPECT_EQ(holder.get(), Outcome(0));
}

TEST(ReadGuard, BlockedBodiesAndQueuedReadsLeaveTheWorkersFree) {
  TaskRuntime runtime(TaskRuntimeOptions{2, 64});
  lifecycle::LifecycleWord word;
  ReadGuard guard(runtime, ReadGuardLimits{4, 5s, 10s}, word);
  Latch latch;
  auto reads = start_held_reads(runtime, guard, latch, 8, 4);
  const auto asked = SteadyClock::now();
  // Four bodies are blocked and four reads are queued here. If they occupied the runtime's
  // workers, this 10 ms sleep could not finish before the latch opens, which happens after it.
  EXPECT_EQ(runtime.block_on(sleep_for(10ms)), true);
  EXPECT_LT(SteadyClock::now() - asked, 1s);
  latch.open();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reads[i].get(), Outcome(i));
}

// Converts the error and does nothing else, so the reply can be compared with the plain conversion
// below.
CommandError report_as_not_logged(const AppError& error) { return to_command_error(error); }

TEST(GuardedRead, ACommandAnswersWithTheWrittenValueOrThePagesErrorValue) {
  TaskRuntime runtime;
  lifecycle::LifecycleWord word;
  ReadGuard guard(runtime, short_limits(), word);
  auto value = runtime.block_on(guarded_read_command(
      guard, report_as_not_logged, []() -> Result<int> { return 3; },
      [](int n) { return IpcValue{{"count", n}}; }));
  // There are two layers: the outer one says that the runtime finished the task, the inner one is
  // the command's reply. The failing case below therefore has an outer value that holds an error.
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, CommandReply(IpcValue{{"count", 3}}));

  const AppError missing = AppError::not_found("profile 9");
  auto failed = runtime.block_on(guarded_read_command(
      guard, report_as_not_logged, [&]() -> Result<int> { return fail(missing); }, [](int n) { return IpcValue(n); }));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error(), IpcValue(error_to_ipc_value(to_command_error(missing))));
}

}  // namespace
}  // namespace brimvale::app
