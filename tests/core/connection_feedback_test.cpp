// The connection feedback on a scripted host: stale operation numbers change nothing, every change
// raises the revision, and the follow-up re-check retries once after its pause, gives up on a lock held
// too long, and records a verdict only for the operation and the context it began with.

#include "core/connection_feedback.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/config_mutation.h"
#include "util/task_runtime.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A `kind` removes the status, so a timeout has a failure kind and no HTTP code. Without a kind
// the status is 204 even when `success` is false, as in the health table at the end, where the
// flag alone makes a check fail.
ProbeCheck probe_check(std::string target, bool success, std::optional<ProbeFailureKind> kind = std::nullopt) {
  return ProbeCheck{.target = std::move(target), .url = "https://127.0.0.1/", .success = success,
                    .expected_status = 204, .actual_status = kind ? std::nullopt : std::optional<std::uint16_t>(204),
                    .latency_ms = 1, .detail = success ? "HTTP 204" : "连接或响应超时", .failure_kind = kind};
}

NetworkSafetyReport report(std::vector<ProbeCheck> checks) {
  // One passing target other than openai is enough for overall success. `kOpenAiTimeout` therefore
  // counts as a success, while `kBasicTimeouts` does not although openai passed in it. The flag is
  // worked out first because `checks` is moved into the report on the next line.
  const bool success = std::ranges::any_of(checks, [](const ProbeCheck& c) { return c.success && c.target != "openai"; });
  return NetworkSafetyReport{.success = success, .proxy_endpoint = "http://127.0.0.1:7890", .checks = std::move(checks),
                             .warnings = {}};
}

const NetworkSafetyReport kAllPass =
    report({probe_check("google", true), probe_check("cloudflare", true), probe_check("openai", true)});
const NetworkSafetyReport kBasicTimeouts = report({probe_check("google", false, ProbeFailureKind::Timeout),
                                                   probe_check("cloudflare", false, ProbeFailureKind::Timeout),
                                                   probe_check("openai", true)});
const NetworkSafetyReport kOpenAiTimeout =
    report({probe_check("google", true), probe_check("cloudflare", true),
            probe_check("openai", false, ProbeFailureKind::Timeout)});

// What one `emit` call delivered, with the moment and the lock state at that time, so a test can
// judge pauses and lock order after the fact.
struct Event {
  ConnectionFeedbackSnapshot snapshot;
  SteadyClock::time_point at;
  bool lock_free = false;  // the configuration-change lock could be taken while the event was sent
};

// Plays every host callback from scripted state. `mutex_` guards the events, log lines, context,
// probe script and run count, which the callbacks and the test thread share; the takeover flag is
// atomic instead.
class ConnectionFeedbackTest : public ::testing::Test {
 protected:
  // One scripted run of the probes: how long it takes, then what it returns. An error in `outcome`
  // stands for probes that could not run at all.
  struct Probe {
    std::chrono::milliseconds delay;
    Result<NetworkSafetyReport> outcome;
    bool core_replaced = false;  // the core is replaced while this probe runs
  };

  // The members, `feedback_` included, are already built when this body runs, so the context is
  // filled in before a test begins its first operation. The values matter in that they stay the
  // same until a test or a scripted probe alters one of them.
  ConnectionFeedbackTest() {
    ConnectionContext context;
    context.profile_digest = "d";
    context.core.pid = 42;
    context.user_rules_revision = 1;
    context.mixed_port = 7890;
    context.controller_port = 9090;
    context_ = context;
  }

  // The callbacks capture `this`, so the fixture has to outlive the feedback that holds them.
  ConnectionFeedbackHost host() {
    return {
        .emit = [this](const ConnectionFeedbackSnapshot& snapshot) {
          // Asks for the lock from inside the callback: if the sender still held its lease, this
          // would come back empty. Just the yes or no is kept, so the trial lease is gone at the
          // end of this statement. It is tried before `mutex_` is taken, so the two locks are not
          // nested here.
          const bool lock_free = guard_.try_lease(MutationCount::Keep).has_value();
          const std::lock_guard lock(mutex_);
          events_.push_back({snapshot, SteadyClock::now(), lock_free});
        },
        .log_info = [this](std::string_view line) {
          const std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        },
        .current_context = [this]() -> Result<ConnectionContext> {
          const std::lock_guard lock(mutex_);
          return context_;
        },
        .exiting = [] { return false; },
        .system_proxy_active = [this]() -> Result<bool> { return system_proxy_active_.load(); },
        .run_probes = [this](AppSettings) { return scripted_probe(); },
        .try_config_lease = [this] { return guard_.try_lease(MutationCount::Keep); },
    };
  }

  // Takes the next scripted run, or passes everything at once when the script is used up, so tests
  // that do not care about probes need no script.
  asio::awaitable<Result<NetworkSafetyReport>> scripted_probe() {
    Probe next{0ms, kAllPass};
    {
      // The block ends before the `co_await`: a mutex must not stay locked across a suspension,
      // since the coroutine may resume on another thread than the one that locked it.
      const std::lock_guard lock(mutex_);
      ++probe_runs_;
      if (!probes_.empty()) {
        next = probes_.front();
        probes_.pop_front();
      }
    }
    (void)co_await sleep_for(next.delay);
    // The change comes after the delay and before the report is returned, so the re-check began
    // with pid 42 and finds 43 when it comes to its verdict.
    if (next.core_replaced) {
      const std::lock_guard lock(mutex_);
      context_->core.pid += 1;
    }
    co_return next.outcome;
  }

  void script(std::vector<Probe> probes) {
    const std::lock_guard lock(mutex_);
    // Replaces what is left of an earlier script, so a test can script round after round.
    probes_.assign(probes.begin(), probes.end());
  }

  std::vector<Event> events() {
    // Returns a copy, so callers can loop over it without the lock while callbacks go on
    // appending.
    const std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until an event satisfies `probe` (at most `limit`); that event.
  template <typename P>
  std::optional<Event> await_event(P probe, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      // Each round searches the whole history from the start, so an event sent before the call
      // counts too and the oldest match wins. Once an earlier operation has its verdict, the
      // predicate must name the operation it means.
      for (const Event& event : events()) {
        if (probe(event.snapshot)) return event;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Begins and completes a re-check operation in manual mode; its number.
  std::uint64_t recheck() {
    // The settings passed on are defaults; the scripted probe ignores them.
    const std::uint64_t operation = begin_connection_feedback(feedback_, NetworkMode::Manual, FeedbackPhase::Enabled);
    complete_connection_feedback(feedback_, operation, AppSettings{});
    return operation;
  }

  // Healthy, Partial and Unavailable are verdicts; the two states excluded here are those before a
  // result is in.
  static bool verdict(const ConnectionFeedbackSnapshot& s) {
    return s.health != FeedbackHealth::Checking && s.health != FeedbackHealth::Unchecked;
  }

  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> lines_;
  Result<ConnectionContext> context_;
  std::atomic<bool> system_proxy_active_{true};
  std::deque<Probe> probes_;
  int probe_runs_ = 0;
  ConfigurationMutationGuard guard_;
  TaskRuntime runtime_;
  // Kept as the last member: `host()` then captures members that are already built, and on
  // teardown the feedback goes before the runtime, the guard and the data its callbacks use.
  ConnectionFeedback feedback_{runtime_, host()};
};

TEST_F(ConnectionFeedbackTest, StaleOperationNumbersChangeNothingAndEveryChangeRaisesTheRevision) {
  const std::uint64_t first = begin_connection_feedback(feedback_, NetworkMode::Tun, FeedbackPhase::Validating);
  set_feedback_phase(feedback_, first, FeedbackPhase::TunInterface);
  set_feedback_retrying(feedback_, first, true);
  // Setting an issue also moves the phase to Failed, while the health stays Unchecked and the
  // retrying flag keeps its value, as the checks below show.
  set_feedback_issue(feedback_, first, UserMessage{.title = "t", .description = "d", .action = "a", .details = "x"});
  const ConnectionFeedbackSnapshot failed = connection_feedback_snapshot(feedback_);
  EXPECT_EQ(failed.phase, FeedbackPhase::Failed);
  EXPECT_EQ(failed.health, FeedbackHealth::Unchecked);
  EXPECT_TRUE(failed.retrying);
  ASSERT_TRUE(failed.issue.has_value());

  // Restarting takes the next operation number, which makes `first` stale. The mode survives; the
  // phase, the issue and the retrying flag are reset.
  restart_connection_feedback(feedback_);
  const std::size_t before = events().size();
  // Three calls with the old number. None may send an event, and the recording call must also
  // report false to its caller.
  set_feedback_phase(feedback_, first, FeedbackPhase::Starting);
  renew_connection_feedback(feedback_, first);
  EXPECT_FALSE(record_connection_recheck_result(feedback_, first, kAllPass));
  EXPECT_EQ(events().size(), before);

  const ConnectionFeedbackSnapshot restarted = connection_feedback_snapshot(feedback_);
  EXPECT_EQ(restarted.operation, first + 1);
  EXPECT_EQ(restarted.phase, FeedbackPhase::Idle);
  EXPECT_EQ(restarted.mode, NetworkMode::Tun);
  EXPECT_FALSE(restarted.issue.has_value());
  EXPECT_FALSE(restarted.retrying);

  const auto sent = events();
  // One event each for begin, phase, retrying, issue and restart; the three stale calls add none.
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i].snapshot.revision, sent[i - 1].snapshot.revision);
  // Taken after the last `events()` call, because that function locks the same mutex, which is not
  // recursive.
  const std::lock_guard lock(mutex_);
  // Of all the steps above, just the move to TunInterface is logged. The text is compared at both
  // ends because the elapsed time between them varies.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("启动阶段：TunInterface；累计 ")) << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(" ms"));
}

TEST_F(ConnectionFeedbackTest, ABasicTimeoutIsRetriedOnceAfterASecondAndTheSecondPassDecides) {
  // The first report has both basic targets timing out, which calls for a retry; the second
  // passes. Healthy therefore shows that the second report decided, since the first could not give
  // it.
  script({{0ms, kBasicTimeouts}, {0ms, kAllPass}});
  const std::uint64_t operation = recheck();
  const auto decided = await_event(verdict);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->snapshot.operation, operation);
  EXPECT_EQ(decided->snapshot.health, FeedbackHealth::Healthy);
  EXPECT_FALSE(decided->snapshot.retrying);

  std::vector<Event> retrying;
  for (const Event& event : events()) {
    if (event.snapshot.retrying) retrying.push_back(event);
  }
  // Exactly one event announces the retry, and it still says Checking, so no verdict from the
  // first pass is sent.
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].snapshot.health, FeedbackHealth::Checking);
  EXPECT_EQ(retrying[0].snapshot.phase, FeedbackPhase::Enabled);
  // The pause is a second; the 50 ms below it leave room for the difference between the timer and
  // the moments the events are stamped.
  EXPECT_GE(decided->at - retrying[0].at, 950ms);
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(probe_runs_, 2);
}

TEST_F(ConnectionFeedbackTest, AnOpenAiTimeoutAloneIsPartialWithoutARetry) {
  // Both basic targets pass here, so the openai timeout lowers the health to Partial but starts no
  // second pass.
  script({{0ms, kOpenAiTimeout}});
  recheck();
  const auto decided = await_event(verdict);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->snapshot.health, FeedbackHealth::Partial);
  EXPECT_EQ(decided->snapshot.checks, kOpenAiTimeout.checks);
  // Gives a retry that should not happen time to show itself before the events and the run count
  // are checked.
  std::this_thread::sleep_for(200ms);
  for (const Event& event : events()) EXPECT_FALSE(event.snapshot.retrying);
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(probe_runs_, 1);
}

TEST_F(ConnectionFeedbackTest, ProbesFailingAsAWholeMakeTheConnectionUnavailableWithAnIssue) {
  // An error in place of a report: there are no single checks to show, so the issue has to carry
  // the reason. Its details are the error's full text, with the category in front of "probe
  // client".
  script({{0ms, fail(AppError::runtime("probe client"))}});
  recheck();
  const auto decided = await_event(verdict);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->snapshot.health, FeedbackHealth::Unavailable);
  ASSERT_TRUE(decided->snapshot.issue.has_value());
  EXPECT_EQ(decided->snapshot.issue->details, "Mihomo 运行失败: probe client");
  EXPECT_TRUE(decided->snapshot.checks.empty());
}

TEST_F(ConnectionFeedbackTest, ANewOperationDuringTheProbesLeavesNoVerdictForTheOldOne) {
  // The probes take long enough that the new operation begins during them on a loaded machine too.
  script({{3000ms, kAllPass}});
  const std::uint64_t old = recheck();
  // Lets the old operation's probe begin, so that the new operation starts in the middle of it.
  std::this_thread::sleep_for(100ms);
  const std::uint64_t fresh = begin_connection_feedback(feedback_, NetworkMode::Manual, FeedbackPhase::Starting);
  // With the 100 ms before it, this makes 3400 ms against a probe of 3000 ms. The old run is over
  // by then, and a late verdict would be among the events.
  std::this_thread::sleep_for(3300ms);
  for (const Event& event : events()) {
    if (event.snapshot.operation == old) {
      EXPECT_FALSE(verdict(event.snapshot));
    }
  }
  const ConnectionFeedbackSnapshot now = connection_feedback_snapshot(feedback_);
  EXPECT_EQ(now.operation, fresh);
  EXPECT_EQ(now.phase, FeedbackPhase::Starting);
  // The new operation was begun but not completed, so it has no health, and nothing of the old
  // result may appear in it.
  EXPECT_EQ(now.health, FeedbackHealth::Unchecked);
}

TEST_F(ConnectionFeedbackTest, TheLockIsWaitedForTwoWholeSecondsAtMost) {
  {  // Let go within the limit: the verdict is recorded.
    // While the test holds this lease the re-check cannot take the lock for its verdict. No script
    // is set, so the probes pass at once and what remains is the wait for the lock.
    auto lease = guard_.try_lease();
    ASSERT_TRUE(lease.has_value());
    const std::uint64_t operation = recheck();
    std::this_thread::sleep_for(1000ms);
    lease.reset();
    const auto after = await_event([&](const ConnectionFeedbackSnapshot& s) {
      // Accepts a renewal as well as a verdict, so a wrong ending fails the expectations below at
      // once instead of running into the time limit.
      return s.operation > operation || (s.operation == operation && verdict(s));
    });
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->snapshot.operation, operation);
    EXPECT_EQ(after->snapshot.health, FeedbackHealth::Healthy);
  }
  {  // Kept: the re-check gives up while the lock is still held, not before two seconds have passed,
     // and renews into a new operation in phase "idle" with no verdict.
    auto lease = guard_.try_lease();
    ASSERT_TRUE(lease.has_value());
    // Read before the re-check starts, so `waited` covers the whole wait and cannot come out too
    // short.
    const auto asked = SteadyClock::now();
    const std::uint64_t operation = recheck();
    const auto after = await_event(
        [&](const ConnectionFeedbackSnapshot& s) {
          return s.operation > operation || (s.operation == operation && verdict(s));
        },
        30000ms);
    // Measured before the lease is let go, which shows that the renewal was sent while the lock
    // was still taken.
    const auto waited = SteadyClock::now() - asked;
    lease.reset();
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(waited, 2000ms);
    EXPECT_EQ(after->snapshot.operation, operation + 1);
    EXPECT_EQ(after->snapshot.phase, FeedbackPhase::Idle);
    EXPECT_EQ(after->snapshot.health, FeedbackHealth::Unchecked);
  }
}

TEST_F(ConnectionFeedbackTest, AContextThatChangedBeforeTheVerdictRenewsInsteadOfRecording) {
  // The probes pass, but the pid moves from 42 to 43 during the run, so a good report meets a
  // context other than the one it was asked for.
  script({{0ms, kAllPass, true}});
  const std::uint64_t operation = recheck();
  const auto after = await_event([&](const ConnectionFeedbackSnapshot& s) { return s.operation > operation; });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->snapshot.phase, FeedbackPhase::Idle);
  // Covers the events of both operations: neither the old number nor the renewed one may carry the
  // result.
  for (const Event& event : events()) EXPECT_FALSE(verdict(event.snapshot));
}

TEST_F(ConnectionFeedbackTest, TheVerdictAndTheRenewalAreSentOnceTheLockIsFreeAgain) {
  struct Case {
    const char* name;
    bool context_changes;
  };
  // Both rounds share one fixture. The operation numbers keep rising, so the verdict of the first
  // round cannot satisfy the wait in the second.
  for (const Case c : {Case{"verdict", false}, Case{"renewal", true}}) {
    script({{0ms, kAllPass, c.context_changes}});
    const std::uint64_t operation = recheck();
    const auto after = await_event([&](const ConnectionFeedbackSnapshot& s) {
      return s.operation > operation || (s.operation == operation && verdict(s));
    });
    ASSERT_TRUE(after.has_value()) << c.name;
    EXPECT_EQ(after->snapshot.operation > operation, c.context_changes) << c.name;
    // `emit` tried the lock itself. A listener that answers this event with a configuration change
    // needs it free, so the lease must be given back before sending.
    EXPECT_TRUE(after->lock_free) << c.name << ": a change asked for on this event would be refused";
  }
}

TEST_F(ConnectionFeedbackTest, CompletionWithoutAContextChangesNothingAndTunKeepsItsPhase) {
  {
    const std::lock_guard lock(mutex_);
    // `current_context` now gives an error, so completion has no context to tie a result to.
    context_ = fail(AppError::runtime(std::string(kCoreNotRunningText)));
  }
  const std::uint64_t stopped = begin_connection_feedback(feedback_, NetworkMode::Manual, FeedbackPhase::Starting);
  const ConnectionFeedbackSnapshot before = connection_feedback_snapshot(feedback_);
  complete_connection_feedback(feedback_, stopped, AppSettings{});
  const ConnectionFeedbackSnapshot after = connection_feedback_snapshot(feedback_);
  // An equal revision is the strongest sign that nothing happened, since each change raises it.
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(after.phase, FeedbackPhase::Starting);
  EXPECT_EQ(after.health, FeedbackHealth::Unchecked);

  {
    const std::lock_guard lock(mutex_);
    ConnectionContext tun_context;
    tun_context.network_mode = NetworkMode::Tun;
    context_ = tun_context;
  }
  // The 300 ms keep the probes running, so the snapshot taken right after completion still shows
  // Checking.
  script({{300ms, kAllPass}});
  const std::uint64_t tun = begin_connection_feedback(feedback_, NetworkMode::Tun, FeedbackPhase::TunInternet);
  complete_connection_feedback(feedback_, tun, AppSettings{});
  const ConnectionFeedbackSnapshot checking = connection_feedback_snapshot(feedback_);
  EXPECT_EQ(checking.phase, FeedbackPhase::TunInternet);
  EXPECT_EQ(checking.health, FeedbackHealth::Checking);
}

TEST_F(ConnectionFeedbackTest, TheCurrentFeedbackIsRenewedOnceItsConnectionNoLongerHolds) {
  script({{0ms, kAllPass}});
  const std::uint64_t operation = recheck();
  ASSERT_TRUE(await_event(verdict).has_value());
  EXPECT_EQ(current_connection_feedback(feedback_).operation, operation);  // nothing changed
  {
    const std::lock_guard lock(mutex_);
    // Moving the port from 7890 to 7891 is enough: the verdict was reached for another context, so
    // merely asking for the current feedback renews it.
    context_->mixed_port = 7891;
  }
  const ConnectionFeedbackSnapshot renewed = current_connection_feedback(feedback_);
  EXPECT_EQ(renewed.operation, operation + 1);
  EXPECT_EQ(renewed.phase, FeedbackPhase::Idle);

  // In system-proxy mode the takeover must still be in place.
  {
    const std::lock_guard lock(mutex_);
    context_->network_mode = NetworkMode::SystemProxy;
  }
  const std::uint64_t proxied = begin_connection_feedback(feedback_, NetworkMode::SystemProxy, FeedbackPhase::Enabled);
  complete_connection_feedback(feedback_, proxied, AppSettings{});
  // The first verdict is still in the event list, so the number is part of the condition. The
  // script is used up by now and the default run passes everything.
  ASSERT_TRUE(await_event([&](const ConnectionFeedbackSnapshot& s) { return s.operation == proxied && verdict(s); }));
  EXPECT_EQ(current_connection_feedback(feedback_).operation, proxied);
  // The context stays the same here; the lost takeover alone ends the operation.
  system_proxy_active_ = false;
  EXPECT_EQ(current_connection_feedback(feedback_).operation, proxied + 1);
}

TEST(FeedbackHealth, ChecksGiveTheHealth) {
  // No checks at all is Unchecked rather than a failure. With a basic target passing, openai
  // decides between Healthy and Partial; with none passing the result is Unavailable.
  const std::pair<std::vector<ProbeCheck>, FeedbackHealth> cases[] = {
      {{}, FeedbackHealth::Unchecked},
      {{probe_check("google", true), probe_check("openai", true)}, FeedbackHealth::Healthy},
      {{probe_check("google", true), probe_check("openai", false)}, FeedbackHealth::Partial},
      {{probe_check("google", false), probe_check("openai", false)}, FeedbackHealth::Unavailable},
  };
  for (const auto& [checks, health] : cases) EXPECT_EQ(health_from_checks(checks), health) << checks.size();
}

}  // namespace
}  // namespace brimvale::core
