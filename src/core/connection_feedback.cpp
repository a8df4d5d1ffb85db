/*
 * Keeps the state of the current connection attempt and sends a snapshot to the host when it
 * changes. Each attempt has an operation number; callers pass it back with their updates, and an
 * update for a replaced number is dropped. Completing an operation starts a background re-check,
 * which probes the network, waits for the configuration lease and records a verdict if the
 * connection context is still the same. One mutex guards the state, while a separate gate guards
 * calls to the host, so a re-check that outlives the feedback object no longer reaches it.
 */
#include "core/connection_feedback.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/network_safety.h"
#include "records/command_error.h"

namespace brimvale::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPhaseLine = "启动阶段：{}；累计 {} ms";

std::uint64_t millis_since(SteadyClock::time_point from) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - from).count(), 0));
}

// The current operation number, and a wait that ends once it is another one (or the watch closed).
// Waiters park on a timer of their own executor that a publish cancels there.
class OperationWatch {
 public:
  // The waiters are taken out under the lock and woken after it is released. Each looks at the
  // number again when it resumes.
  void publish(std::uint64_t operation) {
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
      const std::lock_guard lock(mutex_);
      current_ = operation;
      woken.swap(waiters_);
    }
    wake(woken);
  }

  // Closing is final: waits in progress are woken, and later ones return without parking.
  void close() {
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      woken.swap(waiters_);
    }
    wake(woken);
  }

  asio::awaitable<void> until_changed_from(std::uint64_t operation) {
    for (;;) {
      // redirect_error makes a cancelled wait end like a woken one instead of throwing, so the
      // loop has to ask for cancellation itself.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      // The expiry is never reached; only a cancel ends the wait.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
      {
        const std::lock_guard lock(mutex_);
        // Checking and joining the list under one lock means that a publish either shows its new
        // number here or finds the timer in the list.
        if (closed_ || current_ != operation) co_return;
        waiters_.push_back(timer);
      }
      std::error_code woken;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
      const std::lock_guard lock(mutex_);
      // After a publish the list no longer holds this timer. After a cancelled wait it still does,
      // and would keep it if it were not removed.
      std::erase(waiters_, timer);
    }
  }

 private:
  // An asio timer must not be used from two threads at once, so the cancel is posted to the
  // timer's own executor. The handler's copy of the pointer keeps the timer alive until then.
  static void wake(const std::vector<std::shared_ptr<asio::steady_timer>>& timers) {
    for (const auto& timer : timers) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  std::mutex mutex_;
  std::uint64_t current_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

struct FeedbackState {
  std::vector<ProbeCheck> checks;
  std::optional<UserMessage> issue;
  // Rises with every change, while the operation number rises only with a reset.
  std::uint64_t revision = 0;
  std::uint64_t operation = 0;
  // The time as of the last change; a snapshot of a running operation computes a newer one.
  std::uint64_t elapsed_ms = 0;
  bool retrying = false;
  NetworkMode mode = NetworkMode::Manual;
  FeedbackHealth health = FeedbackHealth::Unchecked;
  FeedbackPhase phase = FeedbackPhase::Idle;
  // Empty until the first reset, and elapsed time counts as 0 until then.
  std::optional<SteadyClock::time_point> started;
  // The connection that the health and checks belong to. Once the current context differs from it,
  // they no longer hold.
  std::optional<ConnectionContext> stored_context;
};

// Compares enum order, so the phases that count as in progress must stay together between these
// two.
bool phase_in_progress(FeedbackPhase phase) {
  return phase >= FeedbackPhase::Validating && phase <= FeedbackPhase::TunInternet;
}

ConnectionFeedbackSnapshot snapshot_of(const FeedbackState& state) {
  ConnectionFeedbackSnapshot snapshot;
  snapshot.revision = state.revision;
  snapshot.operation = state.operation;
  snapshot.phase = state.phase;
  snapshot.mode = state.mode;
  snapshot.health = state.health;
  snapshot.retrying = state.retrying;
  // Time keeps running during a phase in progress and during the re-check. Otherwise the value
  // frozen at the last change is shown, so a finished operation does not seem to grow longer.
  const bool live = phase_in_progress(state.phase) || state.health == FeedbackHealth::Checking;
  snapshot.elapsed_ms = live && state.started ? millis_since(*state.started) : state.elapsed_ms;
  snapshot.issue = state.issue;
  snapshot.checks = state.checks;
  return snapshot;
}

// Both counters go on rising across resets, so an old operation number never becomes current
// again.
void reset(FeedbackState& state, NetworkMode mode, FeedbackPhase phase) {
  state.checks.clear();
  state.issue.reset();
  ++state.revision;
  ++state.operation;
  state.elapsed_ms = 0;
  state.retrying = false;
  state.mode = mode;
  state.phase = phase;
  state.health = FeedbackHealth::Unchecked;
  state.started = SteadyClock::now();
  state.stored_context.reset();
}

// What every change but a reset does.
void touch(FeedbackState& state) {
  ++state.revision;
  state.elapsed_ms = state.started ? millis_since(*state.started) : 0;
}

}  // namespace

// Owned through shared_ptr by the feedback object and by each running re-check, so the state stays
// valid for a re-check after the object is destroyed.
struct ConnectionFeedback::Shared {
  Shared(TaskRuntime& runtime, ConnectionFeedbackHost host, ConnectionFeedbackOptions options)
      : runtime(runtime), host(std::move(host)), options(options) {}

  // Used by the re-check without the gate, so the runtime must outlive that use.
  TaskRuntime& runtime;
  const ConnectionFeedbackHost host;
  const ConnectionFeedbackOptions options;

  std::mutex mutex;
  FeedbackState state;  // guarded by `mutex`
  OperationWatch watch;

  // Host calls hold it shared and the destructor holds it exclusively, which makes destruction
  // wait for calls in progress. A host callback must therefore not destroy the feedback, nor come
  // back through the gate on the same thread.
  std::shared_mutex gate;
  bool closed = false;  // guarded by `gate`

  // Runs `call` unless the feedback is gone; false when it did not run.
  template <typename F>
  bool through_gate(F&& call) {
    const std::shared_lock hold(gate);
    if (closed) return false;
    call();
    return true;
  }

  void emit(const ConnectionFeedbackSnapshot& snapshot) {
    through_gate([&] { host.emit(snapshot); });
  }

  Result<ConnectionContext> context() {
    // This failure stays in place when the gate is closed, so callers handle a destroyed feedback
    // like a stopped core.
    Result<ConnectionContext> context = fail(AppError::runtime(std::string(kCoreNotRunningText)));
    through_gate([&] { context = host.current_context(); });
    return context;
  }

  // Applies `change` to the state of `operation`, then sends the new snapshot; false (nothing sent)
  // when another operation is current.
  template <typename F>
  bool change(std::uint64_t operation, F&& change_state) {
    // The snapshot is taken under the mutex but sent after it is released, so the host may read
    // the state while handling it. Snapshots from two threads can arrive in either order; the
    // higher revision is the newer one.
    ConnectionFeedbackSnapshot snapshot;
    {
      const std::lock_guard lock(mutex);
      if (state.operation != operation) return false;
      change_state(state);
      touch(state);
      snapshot = snapshot_of(state);
    }
    emit(snapshot);
    return true;
  }

  // A new operation; its number.
  std::uint64_t begin(std::optional<NetworkMode> mode, FeedbackPhase phase, std::optional<std::uint64_t> only_from) {
    ConnectionFeedbackSnapshot snapshot;
    {
      const std::lock_guard lock(mutex);
      // With `only_from`, the reset happens only while that operation is current; otherwise the
      // current number is returned and nothing changes. Test and reset share one lock, so no newer
      // operation can slip in between and be wiped.
      if (only_from && state.operation != *only_from) return state.operation;
      reset(state, mode.value_or(state.mode), phase);
      snapshot = snapshot_of(state);
    }
    watch.publish(snapshot.operation);
    emit(snapshot);
    return snapshot.operation;
  }
};

namespace {

using Shared = ConnectionFeedback::Shared;

void mark_recheck_retrying(Shared& shared, std::uint64_t operation) {
  shared.change(operation, [](FeedbackState& state) { state.retrying = true; });
}

asio::awaitable<Result<NetworkSafetyReport>> run_probes_once(std::shared_ptr<Shared> shared, AppSettings settings) {
  std::optional<asio::awaitable<Result<NetworkSafetyReport>>> probing;
  // Only the creation of the coroutine happens inside the gate. Holding the lock across the await
  // would block the destructor for the whole probe and might release it on another thread.
  shared->through_gate([&] { probing.emplace(shared->host.run_probes(std::move(settings))); });
  if (!probing) co_return fail(AppError::runtime(std::string(kCoreNotRunningText)));
  co_return co_await std::move(*probing);
}

// One pass of the probes, and a second after the pause when no basic target passed and one failed in
// a way that may pass on another try.
asio::awaitable<Result<NetworkSafetyReport>> recheck_connection_probes(std::shared_ptr<Shared> shared,
                                                                       std::uint64_t operation, AppSettings settings) {
  auto probing = run_probes_once(shared, settings);
  auto first = co_await std::move(probing);
  // A failure to run the probes at all is returned as it is, without a second try. After a second
  // pass, that result counts whatever it says.
  if (!first || first->success || !proxy::has_retryable_basic_failure(*first)) co_return first;
  mark_recheck_retrying(*shared, operation);
  (void)co_await sleep_for(shared->options.retry_pause);
  auto again = run_probes_once(shared, std::move(settings));
  co_return co_await std::move(again);
}

std::optional<ConfigurationMutationLease> try_lease(Shared& shared) {
  std::optional<ConfigurationMutationLease> lease;
  shared.through_gate([&] { lease = shared.host.try_config_lease(); });
  return lease;
}

// A closed gate leaves the answer at true, so a destroyed feedback counts as exiting.
bool ending(Shared& shared) {
  bool exiting = true;
  shared.through_gate([&] { exiting = shared.host.exiting(); });
  return exiting;
}

// Sends nothing itself, so that the re-check can release the lease before the event goes out. A
// failed outcome sets the issue and leaves the earlier checks in place.
bool record_result(Shared& shared, std::uint64_t operation, const Result<NetworkSafetyReport>& outcome) {
  const std::lock_guard lock(shared.mutex);
  FeedbackState& state = shared.state;
  if (state.operation != operation) return false;
  state.retrying = false;
  if (!outcome) {
    state.health = FeedbackHealth::Unavailable;
    state.issue = to_command_error(outcome.error()).user_message;
  } else {
    state.checks = outcome->checks;
    state.health = health_from_checks(state.checks);
  }
  touch(state);
  return true;
}

void emit_current(Shared& shared) {
  ConnectionFeedbackSnapshot snapshot;
  {
    const std::lock_guard lock(shared.mutex);
    snapshot = snapshot_of(shared.state);
  }
  shared.emit(snapshot);
}

// The follow-up re-check of a completed operation: probes raced against a newer operation, then the
// configuration-change lock, then the verdict, recorded only for the context the operation completed
// with. A late step of a replaced operation changes nothing: recording and renewing both check the
// operation number.
asio::awaitable<void> run_connection_recheck(std::shared_ptr<Shared> shared, std::uint64_t operation,
                                             ConnectionContext context, AppSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto watching = shared->watch.until_changed_from(operation);
  auto probing = recheck_connection_probes(shared, operation, std::move(settings));
  // Both coroutines start here, not where they were created. The first to finish cancels the
  // other, and index 0 means that the operation was replaced or the feedback closed.
  auto raced = co_await (std::move(watching) || std::move(probing));
  if (raced.index() == 0) co_return;
  const Result<NetworkSafetyReport> outcome = std::move(std::get<1>(raced));
  if (ending(*shared)) co_return;

  // Configuration changes go first; one that keeps the lock too long makes the verdict stale.
  const auto wait_start = SteadyClock::now();
  std::optional<ConfigurationMutationLease> lease;
  for (;;) {
    lease = try_lease(*shared);
    if (lease) break;
    if (SteadyClock::now() - wait_start >= shared->options.lock_wait_limit) {
      // Giving up discards the probe result: the operation is replaced by an idle, unchecked one,
      // provided it is still current.
      shared->begin(std::nullopt, FeedbackPhase::Idle, operation);
      co_return;
    }
    auto superseded = shared->watch.until_changed_from(operation);
    auto pause = sleep_for(shared->options.lock_retry_step);
    auto waited = co_await (std::move(superseded) || std::move(pause));
    // This also ends the loop after the feedback is destroyed: the lease then stays empty, but the
    // closed watch returns at once.
    if (waited.index() == 0) co_return;
  }

  auto read = [shared] { return shared->context(); };
  auto reading = shared->runtime.run_blocking(std::move(read));
  auto current = co_await std::move(reading);
  // Two layers can fail: the outer result belongs to the blocking run, the inner one to the
  // context read. Neither counts as unchanged.
  const bool unchanged = current && *current && **current == context;
  const bool recorded = unchanged && record_result(*shared, operation, outcome);
  // The lock covers the comparison and the record only: the event, or the renewal with its event, comes
  // once it is free, so a change the page asks for on seeing it is not refused by this re-check.
  lease.reset();
  // The read did not run, so nothing is known about the context, and the state is left alone. A
  // context that was read and differs, or could not be obtained, leads to a renewal instead.
  if (!current) co_return;
  if (!unchanged) {
    shared->begin(std::nullopt, FeedbackPhase::Idle, operation);
    co_return;
  }
  if (recorded) emit_current(*shared);
}

}  // namespace

FeedbackHealth health_from_checks(const std::vector<ProbeCheck>& checks) {
  // Without this test, 0 passed of 0 checks would count as healthy below. With three checks, 3
  // passes give Healthy, 1 or 2 give Partial and 0 gives Unavailable.
  if (checks.empty()) return FeedbackHealth::Unchecked;
  const auto passed = std::ranges::count_if(checks, [](const ProbeCheck& check) { return check.success; });
  if (passed == static_cast<std::ptrdiff_t>(checks.size())) return FeedbackHealth::Healthy;
  return passed > 0 ? FeedbackHealth::Partial : FeedbackHealth::Unavailable;
}

ConnectionFeedback::ConnectionFeedback(TaskRuntime& runtime, ConnectionFeedbackHost host, ConnectionFeedbackOptions options)
    : shared_(std::make_shared<Shared>(runtime, std::move(host), options)) {}

ConnectionFeedback::~ConnectionFeedback() {
  {
    // The gate closes before the watch, so a re-check woken by the watch can no longer reach the
    // host.
    const std::unique_lock close(shared_->gate);
    shared_->closed = true;
  }
  shared_->watch.close();
}

std::uint64_t begin_connection_feedback(ConnectionFeedback& feedback, NetworkMode mode, FeedbackPhase phase) {
  return feedback.shared()->begin(mode, phase, std::nullopt);
}

// Replaces whatever operation is current and keeps the network mode.
void restart_connection_feedback(ConnectionFeedback& feedback) {
  (void)feedback.shared()->begin(std::nullopt, FeedbackPhase::Idle, std::nullopt);
}

// Does nothing when the given operation has already been replaced.
void renew_connection_feedback(ConnectionFeedback& feedback, std::uint64_t operation) {
  (void)feedback.shared()->begin(std::nullopt, FeedbackPhase::Idle, operation);
}

void set_feedback_phase(ConnectionFeedback& feedback, std::uint64_t operation, FeedbackPhase phase) {
  Shared& shared = *feedback.shared();
  std::uint64_t elapsed = 0;
  const bool changed = shared.change(operation, [&](FeedbackState& state) {
    state.phase = phase;
    // The line carries the time at this change, which `touch` sets right after.
    elapsed = state.started ? millis_since(*state.started) : 0;
  });
  if (!changed) return;
  const std::string line = fmt::format(fmt::runtime(kPhaseLine), feedback_phase_log_name(phase), elapsed);
  shared.through_gate([&] { shared.host.log_info(line); });
}

// The phase becomes TunInternet for either value of `retrying`, so clearing the flag does not
// leave that phase.
void set_feedback_retrying(ConnectionFeedback& feedback, std::uint64_t operation, bool retrying) {
  feedback.shared()->change(operation, [retrying](FeedbackState& state) {
    state.phase = FeedbackPhase::TunInternet;
    state.retrying = retrying;
  });
}

void set_feedback_issue(ConnectionFeedback& feedback, std::uint64_t operation, UserMessage issue) {
  feedback.shared()->change(operation, [&issue](FeedbackState& state) {
    state.phase = FeedbackPhase::Failed;
    state.health = FeedbackHealth::Unchecked;
    state.issue = std::move(issue);
  });
}

void record_feedback_checks(ConnectionFeedback& feedback, std::uint64_t operation, const NetworkSafetyReport& report) {
  Shared& shared = *feedback.shared();
  // Asked before `change` takes the mutex, so no host call runs under it.
  auto context = shared.context();
  shared.change(operation, [&](FeedbackState& state) {
    state.retrying = false;
    // Without a context there is nothing to compare these checks with later, so they are dropped
    // rather than kept as a result that could not be tested.
    if (!context) {
      state.health = FeedbackHealth::Unchecked;
      state.checks.clear();
      state.stored_context.reset();
      return;
    }
    state.checks = report.checks;
    state.health = health_from_checks(state.checks);
    state.stored_context = std::move(*context);
  });
}

void complete_connection_feedback(ConnectionFeedback& feedback, std::uint64_t operation, AppSettings settings) {
  const std::shared_ptr<Shared>& shared = feedback.shared();
  if (ending(*shared)) return;
  auto context = shared->context();
  if (!context) return;
  const bool completed = shared->change(operation, [&](FeedbackState& state) {
    // In TUN mode the acceptance sets "enabled" itself once its own checks passed.
    if (state.mode != NetworkMode::Tun) state.phase = FeedbackPhase::Enabled;
    state.health = FeedbackHealth::Checking;
    // Copied, not moved, because the re-check below needs the same context for its comparison.
    state.stored_context = *context;
  });
  // The operation was replaced in the meantime, so no re-check is started for it.
  if (!completed) return;
  shared->runtime.spawn(run_connection_recheck(shared, operation, std::move(*context), std::move(settings)));
}

bool record_connection_recheck_result(ConnectionFeedback& feedback, std::uint64_t operation,
                                      const Result<NetworkSafetyReport>& outcome) {
  return record_result(*feedback.shared(), operation, outcome);
}

void publish_core_start_feedback(ConnectionFeedback& feedback) {
  std::uint64_t operation = 0;
  {
    const std::lock_guard lock(feedback.shared()->mutex);
    // Joins the current operation instead of beginning one. If another begins before the next
    // call, the phase change is dropped.
    operation = feedback.shared()->state.operation;
  }
  set_feedback_phase(feedback, operation, FeedbackPhase::Starting);
}

// Tests the stored result against the present connection before returning it. The values are
// copied under the mutex and the host is asked without it; passing the copied number to the
// renewal protects an operation begun in between.
ConnectionFeedbackSnapshot current_connection_feedback(ConnectionFeedback& feedback) {
  Shared& shared = *feedback.shared();
  std::optional<ConnectionContext> stored;
  std::uint64_t operation = 0;
  NetworkMode mode = NetworkMode::Manual;
  {
    const std::lock_guard lock(shared.mutex);
    stored = shared.state.stored_context;
    operation = shared.state.operation;
    mode = shared.state.mode;
  }
  if (stored) {
    const auto current = shared.context();
    bool holds = current && *current == *stored;
    // In system proxy mode an equal context is not enough: the proxy must still be active, and a
    // failed query counts as inactive.
    if (holds && mode == NetworkMode::SystemProxy) {
      Result<bool> active = false;
      shared.through_gate([&] { active = shared.host.system_proxy_active(); });
      holds = active && *active;
    }
    if (!holds) renew_connection_feedback(feedback, operation);
  }
  return connection_feedback_snapshot(feedback);
}

// Reads the state as it stands, without asking the host whether the stored result still holds.
ConnectionFeedbackSnapshot connection_feedback_snapshot(ConnectionFeedback& feedback) {
  const std::lock_guard lock(feedback.shared()->mutex);
  return snapshot_of(feedback.shared()->state);
}

void emit_connection_feedback(ConnectionFeedback& feedback) { emit_current(*feedback.shared()); }

}  // namespace brimvale::core
