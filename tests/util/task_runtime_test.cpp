#include "util/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "util/result.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> add_later(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

asio::awaitable<Result<int>> parse_positive(int value) {
  if (value <= 0) co_return fail(AppError::invalid_input("not positive"));
  co_return co_await add_later(value, 0);
}

asio::awaitable<Result<int>> doubled_positive(int value) {
  auto checked = co_await parse_positive(value);
  const int parsed = CO_TRY(std::move(checked));
  co_return parsed * 2;
}

TEST(TaskRuntime, CoroutinesDeliverValuesAndErrorsToASynchronousCaller) {
  TaskRuntime runtime;
  EXPECT_EQ(runtime.block_on(add_later(2, 3)), 5);
  EXPECT_EQ(runtime.block_on(doubled_positive(4)), Result<int>(8));
  const auto refused = runtime.block_on(doubled_positive(-1));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(), AppError::invalid_input("not positive"));
}

asio::awaitable<int> throws_after_a_wait() {
  co_await sleep_for(1ms);
  throw std::runtime_error("broken");
}

TEST(TaskRuntime, ATaskEndedByAnExceptionGivesNoValue) {
  TaskRuntime runtime;
  EXPECT_EQ(runtime.block_on(throws_after_a_wait()), std::nullopt);
  // The runtime keeps serving after the fault.
  EXPECT_EQ(runtime.block_on(add_later(1, 1)), 2);
}

struct BlockingReport {
  std::optional<std::string> value;
  bool ran_off_worker = false;
};

asio::awaitable<BlockingReport> read_on_pool(TaskRuntime& runtime) {
  BlockingReport report;
  auto body = [&runtime, &report] {
    report.ran_off_worker = !runtime.on_worker_thread();
    return std::string("from the pool");
  };
  report.value = co_await runtime.run_blocking(body);
  co_return report;
}

asio::awaitable<bool> void_body(TaskRuntime& runtime, std::atomic<int>& calls) {
  auto body = [&calls] { ++calls; };
  auto done = co_await runtime.run_blocking(body);
  co_return done.has_value();
}

asio::awaitable<bool> throwing_body(TaskRuntime& runtime) {
  auto body = []() -> int { throw std::runtime_error("disk"); };
  auto value = co_await runtime.run_blocking(body);
  co_return value.has_value();
}

TEST(TaskRuntime, BlockingBodiesRunOnThePoolAndResumeTheCallerWithTheirValue) {
  TaskRuntime runtime;
  const auto report = runtime.block_on(read_on_pool(runtime));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->value, "from the pool");
  EXPECT_TRUE(report->ran_off_worker);

  std::atomic<int> calls = 0;
  EXPECT_EQ(runtime.block_on(void_body(runtime, calls)), true);
  EXPECT_EQ(calls.load(), 1);

  EXPECT_EQ(runtime.block_on(throwing_body(runtime)), false);
}

struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

asio::awaitable<void> wait_for_gated_body(TaskRuntime& runtime, std::shared_future<void> gate,
                                          std::atomic<bool>& body_finished, std::promise<bool>& waiter_result) {
  auto body = [gate, &body_finished] {
    gate.wait();
    body_finished = true;
    return 7;
  };
  auto value = co_await runtime.run_blocking(std::move(body));
  waiter_result.set_value(value.has_value());
}

TEST(TaskRuntime, ACancelledWaiterLeavesWhileTheBlockingBodyRunsToItsEnd) {
  TaskRuntime runtime;
  Gate gate;
  std::atomic<bool> body_finished = false;
  std::promise<bool> waiter_result;
  auto waiter_done = waiter_result.get_future();

  auto handle = runtime.spawn(wait_for_gated_body(runtime, gate.opened, body_finished, waiter_result));
  std::this_thread::sleep_for(20ms);  // let the body start on the pool
  handle.cancel();

  ASSERT_EQ(waiter_done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter_done.get()) << "the cancelled waiter must get no value";
  EXPECT_FALSE(body_finished.load()) << "the body is still held by its gate";

  gate.open.set_value();
  for (int i = 0; i < 1000 && !body_finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(body_finished.load());
}

asio::awaitable<void> timed_sleep(std::promise<std::pair<bool, Clock::duration>>& result) {
  const auto start = Clock::now();
  const bool full = co_await sleep_for(1h);
  result.set_value({full, Clock::now() - start});
}

TEST(TaskRuntime, ACancelledSleepReturnsEarly) {
  TaskRuntime runtime;
  std::promise<std::pair<bool, Clock::duration>> result;
  auto finished = result.get_future();
  auto handle = runtime.spawn(timed_sleep(result));
  std::this_thread::sleep_for(20ms);
  handle.cancel();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  const auto [full, elapsed] = finished.get();
  EXPECT_FALSE(full);
  EXPECT_LT(elapsed, 1min);
}

TEST(TaskRuntime, AnUncancelledSleepTakesItsFullTime) {
  TaskRuntime runtime;
  const auto start = Clock::now();
  EXPECT_EQ(runtime.block_on(sleep_for(30ms)), true);
  EXPECT_GE(Clock::now() - start, 30ms);
}

asio::awaitable<std::optional<int>> slow_value(std::chrono::milliseconds delay, int value) {
  const bool full = co_await sleep_for(delay);
  if (!full) co_return std::nullopt;
  co_return value;
}

asio::awaitable<std::optional<std::optional<int>>> limited(std::chrono::milliseconds delay,
                                                           std::chrono::milliseconds limit) {
  co_return co_await with_timeout(slow_value(delay, 9), limit);
}

TEST(TaskRuntime, TimeoutGivesTheValueOnlyWhenItComesFirst) {
  TaskRuntime runtime;
  const auto in_time = runtime.block_on(limited(1ms, 10s));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, std::optional<std::optional<int>>(9));

  const auto start = Clock::now();
  const auto late = runtime.block_on(limited(1h, 20ms));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());
  EXPECT_LT(Clock::now() - start, 1min);
}

asio::awaitable<std::optional<std::optional<int>>> gated_read_with_limit(TaskRuntime& runtime,
                                                                         std::shared_future<void> gate,
                                                                         std::atomic<bool>& body_finished) {
  auto body = [gate, &body_finished] {
    gate.wait();
    body_finished = true;
    return 5;
  };
  co_return co_await with_timeout(runtime.run_blocking(std::move(body)), 30ms);
}

TEST(TaskRuntime, ABlockingBodyOutlivesTheTimeoutThatGaveUpOnIt) {
  TaskRuntime runtime;
  Gate gate;
  std::atomic<bool> body_finished = false;
  const auto outcome = runtime.block_on(gated_read_with_limit(runtime, gate.opened, body_finished));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value()) << "the limit passed first";
  EXPECT_FALSE(body_finished.load());
  gate.open.set_value();
  for (int i = 0; i < 1000 && !body_finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(body_finished.load());
}

asio::awaitable<void> park_on_gated_body(TaskRuntime& runtime, std::shared_future<void> gate,
                                         std::atomic<int>& finished) {
  auto body = [gate] { gate.wait(); };
  co_await runtime.run_blocking(std::move(body));
  ++finished;
}

asio::awaitable<void> park_on_timer(std::atomic<int>& finished) {
  co_await sleep_for(1h);
  ++finished;
}

asio::awaitable<int> quick_answer() { co_return 42; }

TEST(TaskRuntime, WaitingTasksDoNotStarveTwoWorkers) {
  TaskRuntime runtime(TaskRuntimeOptions{.worker_threads = 2, .max_blocking_threads = 8});
  Gate gate;
  std::atomic<int> finished = 0;
  std::vector<TaskHandle> sleepers;
  // Far more blocked bodies than pool threads, and far more sleepers than workers.
  for (int i = 0; i < 40; ++i) runtime.spawn(park_on_gated_body(runtime, gate.opened, finished));
  for (int i = 0; i < 200; ++i) sleepers.push_back(runtime.spawn(park_on_timer(finished)));

  std::promise<int> answer;
  auto answered = answer.get_future();
  std::thread asker([&] { answer.set_value(runtime.block_on(quick_answer()).value_or(-1)); });
  const auto status = answered.wait_for(10s);
  EXPECT_EQ(status, std::future_status::ready) << "a quick task must run while the others wait";
  EXPECT_EQ(finished.load(), 0);

  gate.open.set_value();
  for (auto& sleeper : sleepers) sleeper.cancel();
  for (int i = 0; i < 2000 && finished < 240; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 240);
  if (status == std::future_status::ready) {
    EXPECT_EQ(answered.get(), 42);
  }
  asker.join();
}

asio::awaitable<void> count_gated_body(TaskRuntime& runtime, std::shared_future<void> gate, std::atomic<int>& started,
                                       std::atomic<int>& finished) {
  auto body = [gate, &started] {
    ++started;
    gate.wait();
  };
  co_await runtime.run_blocking(std::move(body));
  ++finished;
}

TEST(TaskRuntime, BodiesHandedInTogetherBelowThePoolLimitAllRunAtOnce) {
  TaskRuntime runtime(TaskRuntimeOptions{.worker_threads = 4, .max_blocking_threads = 32});
  // Each round hands in more bodies at once than the pool has idle threads left from the round
  // before: a body must never wait behind a busy one while the pool may still grow.
  for (const int bodies : {1, 2, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bodies);
    Gate gate;
    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < bodies; ++i) runtime.spawn(count_gated_body(runtime, gate.opened, started, finished));
    for (int i = 0; i < 2000 && started < bodies; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started.load(), bodies);
    gate.open.set_value();
    for (int i = 0; i < 2000 && finished < bodies; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(finished.load(), bodies);
  }
}

struct Tracker {
  std::atomic<bool>* destroyed;
  ~Tracker() { *destroyed = true; }
};

asio::awaitable<void> hold_tracker_forever(std::atomic<bool>& destroyed, std::promise<void>& holding) {
  Tracker tracker{&destroyed};
  holding.set_value();
  co_await sleep_for(1h);
}

TEST(TaskRuntime, DestroyingTheRuntimeUnwindsSuspendedTasks) {
  std::atomic<bool> destroyed = false;
  std::promise<void> holding;
  {
    TaskRuntime runtime;
    runtime.spawn(hold_tracker_forever(destroyed, holding));
    ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(destroyed.load());
  }
  EXPECT_TRUE(destroyed.load());
}

asio::awaitable<void> block_on_inside_a_task(TaskRuntime& runtime) {
  co_await sleep_for(1ms);
  (void)runtime.block_on(quick_answer());
}

TEST(TaskRuntimeDeathTest, BlockOnRefusesToRunOnAWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskRuntime runtime;
        (void)runtime.block_on(block_on_inside_a_task(runtime));
      },
      "block_on called on a worker thread");
}

TEST(TaskRuntime, AStoppedRuntimeAnswersBlockOnWithNothing) {
  TaskRuntime runtime;
  runtime.stop();
  EXPECT_EQ(runtime.block_on(quick_answer()), std::nullopt);
  runtime.stop();
}

}  // namespace
}  // namespace brimvale
