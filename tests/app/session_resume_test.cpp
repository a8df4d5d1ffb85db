/*
 * Covers how an automatic resumption and the user's own commands share one configuration lock and
 * one published status. A manual operation supersedes the current round in SessionResumeManager,
 * publishes that the user is in control, and then tries for the lock, which a superseded pass
 * gives up. The gate tests cover when run_gated refuses work and what damages it. The pass tests
 * run run_session_resume over ScriptedSteps, so waits of up to a minute are recorded and not
 * slept. Coroutines are driven by block_on, so whatever must happen meanwhile runs on another
 * thread or is spawned on the runtime.
 */
#include "app/session_resume.h"

#include <gtest/gtest.h>

#include <array>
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
#include "app/session_resume_pass.h"
#include "records/command_error.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"
#include "util/json_write.h"
#include "util/task_runtime.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Keeps each payload as compact text, so a comparison also covers the order of the keys. The mutex
// covers emit alone; tests read sent without it, once block_on has returned.
struct RecordingSink final : EventSink {
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::lock_guard lock(mutex);
    sent.emplace_back(std::string(name), to_compact_json(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
};

// The outlets' lambda writes to lines through this, so a Journal has to stay where it was built.
// The sink and lines are declared before the outlets because the outlets are built from them.
// Unlike the sink, lines has no lock, so a test reads it after the operation has ended.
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

TEST(ManualOperation, ABusyLockWithoutPendingResumptionConflictsAfterTheBriefWaitAndAfterPublishing) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  auto rules_save = config_lock.try_acquire();
  ASSERT_TRUE(rules_save.has_value());
  Journal journal;

  // No retrying of a resumption's kind: a second such try would come only after a day's pause.
  const auto asked = SteadyClock::now();
  // The braces give the number of tries, the pause between them and the limit of the brief wait.
  // No round was begun here, so the 100ms limit applies and the first two values must play no
  // part.
  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets, {2, 24h, 100ms}));
  EXPECT_GE(SteadyClock::now() - asked, 100ms);
  // Two layers are checked here and in the tests below: the outer one is block_on's own answer,
  // the inner one is the operation's result, which holds either the lease or the refusal.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), AppError::conflict(std::string(kConfigMutationBusyText)));

  // The page learnt of the takeover before the refusal.
  ASSERT_EQ(journal.sink.sent.size(), 1u);
  EXPECT_EQ(journal.sink.sent[0].first, "session-resume-status");
  EXPECT_EQ(journal.sink.sent[0].second, kManualControlPayload);
  EXPECT_EQ(journal.lines, (std::vector<std::pair<std::string, std::string>>{
                               {"状态恢复", "当前运行状态由手动操作控制。"}}));
}

TEST(ManualOperation, ALockHeldForAMomentByAReaderIsWaitedOut) {
  TaskRuntime runtime(TaskRuntimeOptions{2, 64});
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  // Taken with Keep, this lease does not move the mutation counter. The count of 1 at the end
  // therefore belongs to the stop alone.
  auto reading = config_lock.try_acquire(MutationCount::Keep);
  ASSERT_TRUE(reading.has_value());
  Journal journal;
  // A stop clicked while the page reads the node list: the read lets go while the stop waits, whose
  // limit is far beyond it so a loaded machine cannot make the wait run out first.
  auto stop = std::async(std::launch::async, [&] {
    return runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets, {1, 24h, 60s}));
  });
  // Gives the other thread time to find the lock busy. Should that thread start late, it finds the
  // lock free and the test still passes, so a slow machine causes no false failure.
  std::this_thread::sleep_for(100ms);
  { auto read_done = std::move(*reading); }
  auto outcome = stop.get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(config_lock.mutation_count(), 1u);
}

TEST(ManualOperation, AFreeLockIsTakenAtOnceAndHeldUntilTheLeaseEnds) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  ConfigurationMutationGuard config_lock;
  Journal journal;
  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets));
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(config_lock.mutation_count(), 1u);
  // The outcome still owns the lease, so a probe must fail. Moving the lease into a local of an
  // inner block ends it at the closing brace, which is how these tests let go of a lock.
  EXPECT_FALSE(config_lock.try_lease().has_value());
  { auto released = std::move(**outcome); }
  EXPECT_TRUE(config_lock.try_lease().has_value());
}

// Stands in for a resumption pass: holds the lock until its round is superseded.
asio::awaitable<void> hold_until_superseded(SessionResumeManager& manager, std::uint64_t generation,
                                            ConfigurationMutationLease lease, std::atomic<bool>& released) {
  // The lease was passed by value, so this coroutine's frame owns it and keeps the lock taken
  // while it is suspended here. Dropping it in an inner block frees the lock before the flag is
  // set.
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
  // The order matters: the pass already owns the lease when the manual operation starts. That
  // operation supersedes the round, which ends wait_until_superseded, which drops the lease, and a
  // later try then finds the lock free.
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
  // WaitingNetwork counts as a resumption in progress, so the operation takes the path of repeated
  // tries and not the single brief wait. Nothing here answers the superseding, since the lock is
  // held by the test itself.
  ASSERT_TRUE(manager.begin_resume_round(ResumePhase::WaitingNetwork, "网络暂未就绪").has_value());
  auto stuck = config_lock.try_acquire();
  ASSERT_TRUE(stuck.has_value());
  Journal journal;
  const auto asked = SteadyClock::now();
  auto outcome = runtime.block_on(begin_manual_operation(manager, config_lock, journal.outlets, {5, 40ms}));
  const auto waited = SteadyClock::now() - asked;
  ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
  EXPECT_EQ(outcome->error(), AppError::conflict(std::string(kConfigMutationBusyText)));
  // Five tries with 40ms between them make 160ms; the bound of 150ms leaves a little room for
  // timer rounding. A pause after the fifth try would only delay the refusal.
  EXPECT_GE(waited, 150ms);  // four pauses: none after the last try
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
    // Forty tries 50ms apart span 39 pauses, about 1.95s. The test frees the lock after little
    // more than 100ms, so the command is still retrying then and a later try succeeds.
    return runtime.block_on(begin_manual_operation(manager, config_lock, first.outlets, {40, 50ms}));
  });
  std::this_thread::sleep_for(100ms);
  const auto asked = SteadyClock::now();
  // A 10ms sleep on the same runtime must finish while the command is between tries. The bound of
  // one second is wide, so that a loaded machine does not fail it.
  EXPECT_EQ(runtime.block_on(sleep_for(10ms)), true);
  EXPECT_LT(SteadyClock::now() - asked, 1s);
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
  // Each phase gets a new manager, so no case sees the status another one left. The round is
  // superseded in every case, also where the answer is false: the answer tells what was
  // interrupted, not whether control was taken.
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
  // The lambda captures nothing and takes what it needs as parameters. Captures live in the
  // closure object and not in the coroutine frame, so they would be gone if the closure ended
  // while the coroutine was suspended.
  auto waiting = [](SessionResumeManager& manager, std::uint64_t g, std::promise<void>& woke) -> asio::awaitable<void> {
    co_await manager.wait_until_superseded(g);
    woke.set_value();
  };
  // While the status was still readable the pass was current, so it is really waiting.
  runtime.spawn(waiting(manager, *generation, woke));
  std::this_thread::sleep_for(50ms);
  manager.damage_status_for_test();
  // The round was Pending, which would give true if the status could be read. Superseding must not
  // depend on that reading, or the waiting pass would sleep on; the 5s limit below turns such a
  // hang into a failure.
  EXPECT_FALSE(manager.take_manual_control());
  EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(manager.snapshot(),
            (SessionResumeStatus{false, ResumePhase::Paused, std::string(kResumeStatusUnreadableText)}));
}

TEST(OperationGate, RefusesBeforeTheWorkWhenItMayNotRun) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. They reach the
    // manager and the word through their parameters, so each case arranges the objects made for
    // it.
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
    // The word is declared before the manager that is built on it. Two of the cases change only
    // the word, which shows that the gate consults this shared state and not just its own exiting
    // mark.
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
  // The answer tells whether this call made the change, so the first gives true and the second
  // false. Work that ran before the mark is refused with the conflict after it.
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
  // The exception reaches the caller unchanged, but the gate stays damaged: the next run_gated is
  // refused before its work starts. The unconditional form must still run, even with the exiting
  // mark added, so that undoing something stays possible.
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
        // Records the highest number of threads seen inside the work at once. The 20ms sleep keeps
        // each one inside long enough that four threads started together would overlap if the gate
        // let them.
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
  // The lease is moved in, so the called function has to end it; the try_acquire at the end would
  // fail otherwise. The refusal comes back as the value of the result, not as its error, hence the
  // double dereference.
  auto refusal = runtime.block_on(refuse_tun_helper_change(runtime, std::move(*lease)));
  ASSERT_TRUE(refusal.has_value() && refusal->has_value());
  EXPECT_EQ(**refusal, AppError::platform(std::string(kTunAdminSessionText)));
  EXPECT_EQ(kTunAdminSessionText.size(), 162u);
  EXPECT_TRUE(config_lock.try_acquire().has_value());
}

}  // namespace
}  // namespace brimvale::app

// ---- The resumption pass, on scripted steps --------------------------------------------------------


namespace brimvale::app {
namespace {

// Steps that answer at once and remember what the pass asked: the waits it wanted (an injected clock),
// how often it prepared, and a start that fails as scripted before it succeeds.
struct ScriptedSteps {
  // A real guard, so that prepare fails if an earlier attempt still holds its lease.
  ConfigurationMutationGuard config_lock;
  // Guards waits alone, which one test polls from another thread while the pass runs. The counters
  // have no lock and are read after block_on has returned.
  std::mutex mutex;
  std::vector<SteadyClock::duration> waits;
  int prepared = 0;
  int starts = 0;
  int undone = 0;
  int network_failures = 0;  // how many starts fail with a retryable network pre-check first
  bool waits_forever = false;

  // The lambdas capture this, so the object must outlive the pass that uses the steps.
  ResumeSteps steps() {
    return ResumeSteps{
        .wait = [this](SteadyClock::duration delay) -> asio::awaitable<bool> {
          {
            // The inner block ends the lock before the coroutine can suspend. The delay is
            // recorded before any sleep, so another thread can tell that the pass has reached its
            // wait.
            const std::lock_guard lock(mutex);
            waits.push_back(delay);
          }
          if (waits_forever) co_return co_await sleep_for(1h);
          co_return true;
        },
        .wait_for_helper = []() -> asio::awaitable<Result<void>> { co_return Result<void>{}; },
        .prepare = [this](const CapturedResume& captured) -> asio::awaitable<Result<PreparedResume>> {
          ++prepared;
          // The lease travels inside PreparedResume, and start sees that only by const reference.
          // The lock thus stays with the pass for the whole attempt and is freed when the pass
          // drops what was prepared.
          auto lease = config_lock.try_acquire();
          if (!lease) co_return fail(std::move(lease).error());
          co_return PreparedResume{captured.settings, std::nullopt, std::move(*lease), captured.generation};
        },
        .start = [this](const PreparedResume&) -> asio::awaitable<StartOutcome> {
          // The count is compared before it is raised. With network_failures at 5, calls one to
          // five see 0 to 4 and fail, and the sixth sees 5 and succeeds, which leaves starts at 6.
          if (starts++ < network_failures) {
            co_return std::unexpected(to_command_error(AppError::network_preflight("探测未通过", true)));
          }
          co_return StartOutcome{};
        },
        .undo_start = [this]() -> asio::awaitable<void> {
          ++undone;
          co_return;
        },
    };
  }
};

std::vector<std::string> published_messages(const Journal& journal) {
  std::vector<std::string> messages;
  for (const auto& [source, message] : journal.lines) messages.push_back(message);
  return messages;
}

TEST(ResumptionPass, RetryableNetworkFailuresWaitFiveFifteenThirtySixtyAndSixtySecondsThenRestore) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  test::InstalledAppLog log;
  Journal journal;
  ScriptedSteps scripted;
  scripted.network_failures = 5;
  const auto generation = manager.begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。");
  ASSERT_TRUE(generation.has_value());

  ASSERT_TRUE(runtime.block_on(run_session_resume(manager, journal.outlets, ResumeTiming{}, scripted.steps(),
                                                  CapturedResume{AppSettings{}, std::nullopt, std::nullopt, *generation})));

  // The 1s wait comes before the first attempt, and each of the five failures adds one more. The
  // sixth wait lies past the five entries of the delay table and repeats the last one, 60s.
  EXPECT_EQ(scripted.waits, (std::vector<SteadyClock::duration>{1s, 5s, 15s, 30s, 60s, 60s}));
  EXPECT_EQ(scripted.starts, 6);
  EXPECT_EQ(scripted.undone, 0);
  EXPECT_TRUE(scripted.config_lock.try_acquire()) << "each attempt let go of the lock";
  const std::vector<std::string> restoring = {"正在恢复上次的代理设置。"};
  // Each failed attempt publishes two messages, restoring and then waiting, and the successful one
  // adds restoring and restored: 5 times 2 plus 2 makes 12.
  std::vector<std::string> expected;
  for (int seconds : {5, 15, 30, 60, 60}) {
    expected.insert(expected.end(), restoring.begin(), restoring.end());
    expected.push_back("网络暂未就绪，" + std::to_string(seconds) + " 秒后继续恢复；保留上次模式，点击停止可取消。");
  }
  expected.push_back("正在恢复上次的代理设置。");
  expected.push_back("已恢复上次的代理设置，网络检查单独显示。");
  EXPECT_EQ(published_messages(journal), expected);
  EXPECT_EQ(manager.snapshot().phase, ResumePhase::Restored);
  // Equal log lines are folded into one entry with a count, so the counts are added up and not the
  // entries.
  std::size_t warnings = 0;
  for (const AppLogEntryView& line : log.lines()) {
    if (line.message == "临时联网预检失败，保留开启意图并等待网络恢复；未变更运行模式") warnings += line.count;
  }
  EXPECT_EQ(warnings, 5u);
}

TEST(ResumptionPass, AManualOperationDuringTheFirstWaitEndsThePassBeforeItPrepares) {
  TaskRuntime runtime;
  SessionResumeManager manager;
  Journal journal;
  ScriptedSteps scripted;
  scripted.waits_forever = true;
  const auto generation = manager.begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。");
  ASSERT_TRUE(generation.has_value());
  // Waits until the pass has recorded its first delay before taking control, so the interruption
  // falls inside the wait and not before it. Control is taken on the manager directly, past the
  // outlets, which is why the journal stays empty.
  std::thread user([&] {
    while (true) {
      {
        const std::lock_guard lock(scripted.mutex);
        if (!scripted.waits.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    (void)manager.take_manual_control();
  });

  // Ends although its wait would last an hour.
  ASSERT_TRUE(runtime.block_on(run_session_resume(manager, journal.outlets, ResumeTiming{}, scripted.steps(),
                                                  CapturedResume{AppSettings{}, std::nullopt, std::nullopt, *generation})));
  user.join();
  EXPECT_EQ(scripted.prepared, 0);
  EXPECT_EQ(scripted.starts, 0);
  EXPECT_TRUE(journal.lines.empty()) << "the pass set no status of its own";
  EXPECT_EQ(manager.snapshot(), (SessionResumeStatus{false, ResumePhase::Idle, std::string(kManualControlText)}));
}

TEST(ResumptionSetup, DecidesFromTheSettingsAndTheStateAsFirstRead) {
  const Uuid profile = *Uuid::parse("5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f");
  const Uuid revision = *Uuid::parse("0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b");
  struct Case {
    const char* name;
    bool restore;
    bool desired_running;
    bool has_revision;
    const char* expected;
  };
  // The rows follow the order of the decision: the setting wins even over a state that was
  // running, then the running flag counts, and only then the revision. The profile is set in each
  // row, so the last one is refused for its missing revision alone.
  const Case cases[] = {
      {"restore off, whatever the state", false, true, true,
       R"({"unexpectedExit":false,"phase":"idle","message":"自动恢复已关闭，应用打开后保持停止。"})"},
      {"nothing was running", true, false, true,
       R"({"unexpectedExit":false,"phase":"idle","message":"未记录需要恢复的运行状态。"})"},
      {"running without a revision", true, true, false,
       R"({"unexpectedExit":false,"phase":"paused","message":"上次配置不可用，请先选用配置再手动启动。"})"},
  };
  for (const Case& c : cases) {
    test::TestApplication fixture;
    AppSettings settings;
    settings.restore_last_session = c.restore;
    PersistentAppState state;
    state.desired_running = c.desired_running;
    state.active_profile_id = profile;
    if (c.has_revision) state.active_revision_id = revision;
    start_session_resume(fixture.app(), settings, state);
    const auto events = fixture.page().events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].first, "session-resume-status") << c.name;
    EXPECT_EQ(events[0].second, IpcValue::parse(c.expected)) << c.name;
  }
}

TEST(ResumeTimingDefaults, AreTheProductsValues) {
  const ResumeTiming timing;
  EXPECT_EQ(timing.delays, (std::array<SteadyClock::duration, 5>{1s, 5s, 15s, 30s, 60s}));
  // An index far past the table gives the last delay, so a long outage keeps being retried once a
  // minute.
  EXPECT_EQ(timing.delay_for(99), 60s);
  EXPECT_EQ(timing.helper_limit, 10s);
  EXPECT_EQ(timing.helper_pause, 200ms);
}

}  // namespace
}  // namespace brimvale::app
