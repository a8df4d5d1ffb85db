#include "app/session_resume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/blocking_steps.h"
#include "util/json_write.h"
#include "util/task_runtime.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RecordingSink final : EventSink {
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::lock_guard lock(mutex);
    sent.emplace_back(std::string(name), to_compact_json(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
};

struct Journal {
  RecordingSink sink;
  std::vector<std::pair<std::string, std::string>> lines;
  ResumeStatusOutlets outlets{[this](std::string_view source, std::string_view message) {
                                lines.emplace_back(std::string(source), std::string(message));
                              },
                              sink};
};

const std::string kManualControlPayload =
    R"({"unexpectedExit":false,"phase":"idle","message":"当前运行状态由手动操作控制。"})";

TEST(ManualOperation, ABusyLockWithoutPendingResumptionConflictsAtOnceAfterPublishing) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  auto rules_save = config_lock.try_acquire();
  ASSERT_TRUE(rules_save.has_value());
  Journal journal;

  const auto asked = Clock::now();
  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_LT(Clock::now() - asked, 1s);  // no retrying: the 1400 tries would take over a minute
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), AppError::conflict(std::string(kConfigMutationBusyText)));

  // The page learnt of the takeover before the refusal.
  ASSERT_EQ(journal.sink.sent.size(), 1u);
  EXPECT_EQ(journal.sink.sent[0].first, "session-resume-status");
  EXPECT_EQ(journal.sink.sent[0].second, kManualControlPayload);
  EXPECT_EQ(journal.lines, (std::vector<std::pair<std::string, std::string>>{
                               {"状态恢复", "当前运行状态由手动操作控制。"}}));
}

TEST(ManualOperation, AFreeLockIsTakenAtOnceAndHeldUntilTheLeaseEnds) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  Journal journal;
  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets));
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(config_lock.mutation_count(), 1u);
  EXPECT_FALSE(config_lock.try_lease().has_value());
  { auto released = std::move(**outcome); }
  EXPECT_TRUE(config_lock.try_lease().has_value());
}

// Stands in for a resumption pass: holds the lock until its round is superseded.
asio::awaitable<void> hold_until_superseded(SessionResumeManager& manager, std::uint64_t generation,
                                            ConfigurationMutationLease lease, std::atomic<bool>& released) {
  co_await manager.wait_until_superseded(generation);
  { auto dropped = std::move(lease); }
  released = true;
}

TEST(ManualOperation, AnInterruptedResumptionHandsTheLockOverWithinTheTries) {
  TaskRuntime runtime(TaskRuntimeOptions{2, 64});
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  const auto generation = manager.begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。");
  ASSERT_TRUE(generation.has_value());
  auto pass_lease = config_lock.try_lease();
  ASSERT_TRUE(pass_lease.has_value());
  std::atomic<bool> released = false;
  runtime.spawn(hold_until_superseded(manager, *generation, std::move(*pass_lease), released));
  Journal journal;

  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());  // only the pass's own release could free the lock
  EXPECT_FALSE(manager.is_resume_current(*generation));
  EXPECT_EQ(manager.snapshot(), (SessionResumeStatus{false, ResumePhase::Idle, std::string(kManualControlText)}));
}

TEST(ManualOperation, AnInterruptedResumptionThatNeverLetsGoEndsInTheConflictAfterTheLastTry) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  ASSERT_TRUE(manager.begin_resume_round(ResumePhase::WaitingNetwork, "网络暂未就绪").has_value());
  auto stuck = config_lock.try_acquire();
  ASSERT_TRUE(stuck.has_value());
  Journal journal;
  const auto asked = Clock::now();
  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets, {5, 40ms}));
  const auto waited = Clock::now() - asked;
  ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
  EXPECT_EQ(outcome->error(), AppError::conflict(std::string(kConfigMutationBusyText)));
  EXPECT_GE(waited, 150ms);  // four pauses: none after the last try
  EXPECT_LT(waited, 3s);
}

TEST(ManualOperation, TheRetryingWaitLeavesTheWorkersFree) {
  TaskRuntime runtime(TaskRuntimeOptions{2, 64});
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  ASSERT_TRUE(manager.begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。").has_value());
  auto stuck = config_lock.try_acquire();
  ASSERT_TRUE(stuck.has_value());
  Journal first;
  Journal second;
  // Two commands retrying at once on a runtime with two workers.
  auto a = std::async(std::launch::async, [&] {
    return runtime.block_on(begin_manual_operation(manager, config_lock, first.outlets, {40, 50ms}));
  });
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  EXPECT_EQ(runtime.block_on(sleep_for(10ms)), true);
  EXPECT_LT(Clock::now() - asked, 1s);
  { auto freed = std::move(*stuck); }
  auto took = a.get();
  ASSERT_TRUE(took.has_value());
  EXPECT_TRUE(took->has_value());
}

TEST(ManualControl, ReportsWhetherAResumptionWasInProgress) {
  const std::vector<std::pair<ResumePhase, bool>> cases = {
      {ResumePhase::Idle, false},          {ResumePhase::Pending, true}, {ResumePhase::Restoring, true},
      {ResumePhase::WaitingNetwork, true}, {ResumePhase::Restored, false}, {ResumePhase::Paused, false},
  };
  for (const auto& [phase, interrupted] : cases) {
    SessionResumeManager manager;
    const auto generation = manager.begin_resume_round(phase, "x");
    ASSERT_TRUE(generation.has_value());
    EXPECT_EQ(manager.take_manual_control(), interrupted) << static_cast<int>(phase);
    EXPECT_FALSE(manager.is_resume_current(*generation));
  }
}

TEST(ManualControl, ADamagedStatusGivesFalseAndStillWakesTheWaitingPass) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  const auto generation = manager.begin_resume_round(ResumePhase::Pending, "x");
  ASSERT_TRUE(generation.has_value());
  std::promise<void> woke;
  auto waiting = [](SessionResumeManager& manager, std::uint64_t g, std::promise<void>& woke) -> asio::awaitable<void> {
    co_await manager.wait_until_superseded(g);
    woke.set_value();
  };
  // While the status was still readable the pass was current, so it is really waiting.
  runtime.spawn(waiting(manager, *generation, woke));
  std::this_thread::sleep_for(50ms);
  manager.damage_status_for_test();
  EXPECT_FALSE(manager.take_manual_control());
  EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(manager.snapshot(),
            (SessionResumeStatus{false, ResumePhase::Paused, std::string(kResumeStatusUnreadableText)}));
}

TEST(OperationGate, RefusesBeforeTheWorkWhenItMayNotRun) {
  struct Case {
    const char* name;
    void (*arrange)(SessionResumeManager&, lifecycle::LifecycleWord&);
    AppError refusal;
  };
  const AppError exiting = AppError::conflict(std::string(kAppExitingText));
  const std::vector<Case> cases = {
      {"exiting", [](auto& manager, auto&) { manager.mark_exiting(); }, exiting},
      {"session end announced",
       [](auto&, auto& word) { (void)word.apply(lifecycle::Transition::SessionEndQuery); }, exiting},
      {"update installing", [](auto&, auto& word) { (void)word.apply(lifecycle::Transition::TakeForUpdate); },
       exiting},
      {"damaged gate", [](auto& manager, auto&) { manager.damage_gate_for_test(); },
       AppError::runtime(std::string(kGateDamagedText))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle::LifecycleWord word;
    SessionResumeManager manager(word);
    c.arrange(manager, word);
    bool ran = false;
    const Result<int> outcome = manager.run_gated([&]() -> Result<int> {
      ran = true;
      return 1;
    });
    EXPECT_EQ(outcome, Result<int>(fail(c.refusal)));
    EXPECT_FALSE(ran);
  }
}

TEST(OperationGate, ExitingIsSetOnceAndStays) {
  lifecycle::LifecycleWord word;
  SessionResumeManager manager(word);
  EXPECT_EQ(manager.run_gated([]() -> Result<int> { return 2; }), Result<int>(2));
  EXPECT_TRUE(manager.mark_exiting());
  EXPECT_FALSE(manager.mark_exiting());
  EXPECT_TRUE(manager.exiting());
  EXPECT_EQ(manager.run_gated([]() -> Result<int> { return 2; }),
            Result<int>(fail(AppError::conflict(std::string(kAppExitingText)))));
  // A round cannot begin once exiting, and no pass counts as current.
  EXPECT_FALSE(manager.begin_resume_round(ResumePhase::Pending, "x").has_value());
}

TEST(OperationGate, AFaultInsideTheWorkDamagesTheGateExceptForTheUnconditionalForm) {
  lifecycle::LifecycleWord word;
  SessionResumeManager manager(word);
  EXPECT_THROW((void)manager.run_gated([]() -> Result<int> { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_EQ(manager.run_gated([]() -> Result<int> { return 1; }),
            Result<int>(fail(AppError::runtime(std::string(kGateDamagedText)))));
  manager.mark_exiting();
  bool undone = false;
  manager.run_gated_unconditionally([&] { undone = true; });
  EXPECT_TRUE(undone);
}

TEST(OperationGate, OneOperationAtATime) {
  lifecycle::LifecycleWord word;
  SessionResumeManager manager(word);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      (void)manager.run_gated([&]() -> Result<int> {
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(20ms);
        --inside;
        return 0;
      });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most, 1);
}

TEST(TunHelperRefusal, RefusesWithTheAdministratorSessionTextAndFreesTheLock) {
  TaskRuntime runtime;
  ConfigurationMutationGuard config_lock;
  auto lease = config_lock.try_acquire();
  ASSERT_TRUE(lease.has_value());
  auto refusal = runtime.block_on(refuse_tun_helper_change(runtime, std::move(*lease)));
  ASSERT_TRUE(refusal.has_value() && refusal->has_value());
  EXPECT_EQ(**refusal, AppError::platform(std::string(kTunAdminSessionText)));
  EXPECT_EQ(kTunAdminSessionText.size(), 162u);
  EXPECT_TRUE(config_lock.try_acquire().has_value());
}

}  // namespace
}  // namespace brimvale::app
