// The shutdown: its budget, the gated final steps and their outcome line, and the session's end.

#include <atomic>
#include <cstdlib>
#include <future>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/shutdown.h"
#include "util/json_write.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

class EventLog final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::scoped_lock lock(mutex_);
    lines_.push_back(std::string(name) + " " + to_compact_json(payload));
  }
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so a test can compare it while another thread may still
    // emit.
    const std::scoped_lock lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct LogRecord {
  std::vector<std::string> lines;
  // The writer captures this record by address, so the record must outlive the wiring that holds
  // the writer and must stay where it is. There is no lock here, unlike in EventLog.
  AppLogWriter writer() {
    return [this](LogLevel level, std::string_view source, std::string_view text) {
      // Any level other than Info is written as "warn", so these strings do not tell a warning
      // from an error.
      lines.push_back(std::string(level == LogLevel::Info ? "info " : "warn ") + std::string(source) + " " +
                      std::string(text));
    };
  }
};

// ok and broken are plain functions of one type, which lets the table test choose between them
// with a conditional expression.
Result<void> ok() { return {}; }
Result<void> broken() { return fail(AppError::runtime("core did not stop")); }

TEST(LifecycleCleanup, OutcomeFollowsWhatTheFinalStepsReported) {
  struct Case {
    const char* name;
    bool stop_fails;
    bool store_wired;
    bool expected_clean;
    CleanupOutcome outcome;
    std::string_view line;
  };
  // A failed core stop is passed on to the store step as false and makes the outcome Incomplete.
  // In the third row each step that runs succeeds, yet the missing store step alone is enough for
  // Incomplete.
  const Case cases[] = {
      {"all steps succeed", false, true, true, CleanupOutcome::Completed, kCleanupCompletedLine},
      {"core stop fails", true, true, false, CleanupOutcome::Incomplete, kCleanupIncompleteLine},
      {"state cannot be stored", false, false, true, CleanupOutcome::Incomplete, kCleanupIncompleteLine},
  };
  for (const Case& c : cases) {
    LogRecord log;
    std::vector<bool> stored;
    ShutdownWiring wiring{.log = log.writer()};
    wiring.final_steps.restore_system_proxy = ok;
    wiring.final_steps.stop_core_process = c.stop_fails ? broken : ok;
    if (c.store_wired) {
      // Collects each value handed over, so comparing with a one-element vector also proves that
      // the state is stored exactly once.
      wiring.final_steps.store_shutdown_state = [&stored](bool clean) -> Result<void> {
        stored.push_back(clean);
        return {};
      };
    }
    EXPECT_EQ(run_lifecycle_cleanup(wiring, std::chrono::steady_clock::now() + 10s), c.outcome) << c.name;
    if (c.store_wired) {
      EXPECT_EQ(stored, std::vector<bool>{c.expected_clean}) << c.name;
    }
    // The start line is logged as info whatever follows; the outcome line is a warning unless the
    // cleanup completed.
    const std::vector<std::string> expected = {std::string("info 应用 ") + std::string(kCleanupStartLine),
                                               std::string(c.outcome == CleanupOutcome::Completed ? "info " : "warn ") +
                                                   "应用 " + std::string(c.line)};
    EXPECT_EQ(log.lines, expected) << c.name;
  }
}

TEST(LifecycleCleanup, SubsystemStepsRunInOrderAndTheStartLineFollowsTheFirst) {
  std::vector<std::string> order;
  LogRecord log;
  ShutdownWiring wiring;
  // Log texts go into the same list as the step names, which makes the start line's place among
  // the steps visible.
  wiring.log = [&](LogLevel, std::string_view, std::string_view text) { order.emplace_back(text); };
  auto step = [&order](const char* name) { return [&order, name] { order.emplace_back(name); }; };
  // A step's failure does not hold back the next.
  auto failing = [&order](const char* name) {
    // Returns a Result where the plain steps return nothing, so the failure reaches the cleanup as
    // a value.
    return [&order, name]() -> Result<void> {
      order.emplace_back(name);
      return fail(AppError::io("busy"));
    };
  };
  // Filled by position: the names match the steps only while the members keep this order.
  wiring.subsystems = {step("feedback"),    step("node test"), step("stability"),
                       failing("codex"),    step("traffic"),   failing("openai")};
  (void)run_lifecycle_cleanup(wiring, std::chrono::steady_clock::now() + 10s);
  // The start line comes after "feedback", and both failing steps are followed by the rest. No
  // store step is wired here either, which by the table above is already enough for the incomplete
  // line.
  const std::vector<std::string> expected = {"feedback", std::string(kCleanupStartLine), "node test", "stability",
                                             "codex",    "traffic",  "openai", std::string(kCleanupIncompleteLine)};
  EXPECT_EQ(order, expected);
}

TEST(LifecycleCleanup, BusyGateIsPolledAndTakenOnceFree) {
  std::atomic<int> attempts{0};
  bool restored = false;
  ShutdownWiring wiring;
  wiring.final_steps.under_gate = [&attempts](const std::function<void()>& body) {
    // Refuses attempts 1 to 3 without running the body, then runs it on the fourth and returns
    // true.
    if (++attempts < 4) return false;
    body();
    return true;
  };
  wiring.final_steps.restore_system_proxy = [&restored]() -> Result<void> {
    restored = true;
    return {};
  };
  // Wired because a missing store step would turn the outcome into Incomplete. The core stop step
  // is left unset and does not prevent Completed.
  wiring.final_steps.store_shutdown_state = [](bool) -> Result<void> { return {}; };
  EXPECT_EQ(run_lifecycle_cleanup(wiring, std::chrono::steady_clock::now() + 10s), CleanupOutcome::Completed);
  EXPECT_EQ(attempts.load(), 4);
  EXPECT_TRUE(restored);
}

TEST(LifecycleCleanup, GateHeldPastTheDeadlineLeavesEverythingUntouched) {
  bool touched = false;
  LogRecord log;
  ShutdownWiring wiring{.log = log.writer()};
  // Returns false without running the body, as a gate that stays held would, so the final steps
  // inside it cannot start.
  wiring.final_steps.under_gate = [](const std::function<void()>&) { return false; };
  wiring.final_steps.restore_system_proxy = [&touched]() -> Result<void> {
    touched = true;
    return {};
  };
  EXPECT_EQ(run_lifecycle_cleanup(wiring, std::chrono::steady_clock::now() + 100ms), CleanupOutcome::Deadline);
  EXPECT_FALSE(touched);
  EXPECT_EQ(log.lines.back(), std::string("warn 应用 ") + std::string(kCleanupDeadlineLine));
}

class ShutdownTest : public ::testing::Test {
 protected:
  // The lifecycle works on these three objects while the test reads them, so they live in the
  // fixture and outlast the lifecycle declared in a test body.
  EventLog events_;
  asio::io_context tasks_;
  lifecycle::LifecycleWord word_;
};

TEST_F(ShutdownTest, CleanupOverrunningTheBudgetIsLeftBehindWithTheBudgetLine) {
  ShutdownWiring wiring;
  // Sleeps past the default budget of about four seconds. Returning before the five seconds are
  // over shows that begin_shutdown stopped waiting for the step.
  wiring.subsystems.restart_connection_feedback = [] { std::this_thread::sleep_for(5s); };
  AppLifecycle lifecycle(events_, tasks_.get_executor(), std::move(wiring), word_);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  lifecycle.begin_shutdown();
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, kShutdownBudgetExceededLine);
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 4900ms);
  // The task queue is never run in this test, so the closing event must have been emitted directly
  // by begin_shutdown.
  EXPECT_EQ(events_.lines(), std::vector<std::string>{"app-lifecycle {\"generation\":1,\"phase\":\"closing\"}"});
}

// A step that never returns (a stalled file system) must not keep the process alive: once the budget
// is spent and the lifecycle goes, the process ends with a normal exit.
TEST_F(ShutdownTest, CleanupBlockedForEverEndsTheProcessOnceTheLifecycleGoes) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which matters because the shutdown involves threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [this] {
    // Must outlive the blocked step: destroying an unfulfilled promise makes its future ready with
    // an error, and the wait would end.
    std::promise<void> never;
    ShutdownWiring wiring;
    // A shared future can be copied, which keeps the lambda copyable; a plain future would make it
    // move-only.
    wiring.final_steps.stop_core_process = [future = never.get_future().share()]() -> Result<void> {
      future.wait();
      return {};
    };
    wiring.end_process = &end_process_after_overrun;
    wiring.budget = 300ms;
    {
      // The inner scope destroys the lifecycle before the exit below, and its end is the moment at
      // which the process should finish.
      AppLifecycle lifecycle(events_, tasks_.get_executor(), std::move(wiring), word_);
      lifecycle.begin_shutdown();
    }
    std::_Exit(7);  // not reached when the lifecycle ended the process
  };
  // Exit code 0 tells the lifecycle's own ending from the fallback's 7. The message still says 4s
  // although the budget here is 300 ms, because its text is fixed.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "exceeded its 4s waiting budget");
}

TEST_F(ShutdownTest, SecondShutdownReturnsAtOnceWithoutAnnouncing) {
  std::atomic<int> cleanups{0};
  ShutdownWiring wiring;
  wiring.subsystems.restart_connection_feedback = [&cleanups] { ++cleanups; };
  AppLifecycle lifecycle(events_, tasks_.get_executor(), std::move(wiring), word_);
  lifecycle.begin_shutdown();
  lifecycle.begin_shutdown();
  // A session end arriving after the shutdown is a repeat too: one cleanup, one event and
  // generation 1 remain.
  lifecycle.handle_session_end(SessionEndNotice::End);
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(events_.lines().size(), 1U);
  EXPECT_EQ(lifecycle::generation_of(word_.load()), 1U);
}

TEST_F(ShutdownTest, SessionEndNoticesMoveTheWordAndAnnounceOnlyRealChanges) {
  LogRecord log;
  ShutdownWiring wiring{.log = log.writer()};
  AppLifecycle lifecycle(events_, tasks_.get_executor(), std::move(wiring), word_);
  lifecycle.handle_session_end(SessionEndNotice::EndCancelled);  // no query before: nothing
  // Moves the word from open to preparing with generation 1. The cancel two calls later moves it
  // back to open with generation 2, so a return to open counts upwards as well.
  lifecycle.handle_session_end(SessionEndNotice::QueryEnd);
  lifecycle.handle_session_end(SessionEndNotice::QueryEnd);  // already preparing: nothing
  lifecycle.handle_session_end(SessionEndNotice::EndCancelled);
  EXPECT_TRUE(events_.lines().empty()) << "announced before the task ran";
  // Runs the queued announcements in the order they were posted and returns when none is left.
  tasks_.run();
  const std::vector<std::string> expected = {"app-lifecycle {\"generation\":1,\"phase\":\"preparing\"}",
                                             "app-lifecycle {\"generation\":2,\"phase\":\"open\"}"};
  EXPECT_EQ(events_.lines(), expected);
  const std::vector<std::string> logged = {"info 应用 lifecycle phase=preparing generation=1",
                                           "info 应用 lifecycle phase=open generation=2"};
  EXPECT_EQ(log.lines, logged);
}

TEST_F(ShutdownTest, SessionEndAfterAQueryClosesWithTheNextGeneration) {
  AppLifecycle lifecycle(events_, tasks_.get_executor(), ShutdownWiring{}, word_);
  lifecycle.handle_session_end(SessionEndNotice::QueryEnd);
  // Closes with generation 2 and emits at once, while the preparing event of generation 1 still
  // waits in the queue. The list therefore holds them in reverse, and only the generation shows
  // which change came later.
  lifecycle.handle_session_end(SessionEndNotice::End);
  tasks_.run();
  const auto lines = events_.lines();
  // Asserted rather than expected, because the next lines index into the list.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "app-lifecycle {\"generation\":2,\"phase\":\"closing\"}");
  EXPECT_EQ(lines[1], "app-lifecycle {\"generation\":1,\"phase\":\"preparing\"}");
}

}  // namespace
}  // namespace brimvale::app
