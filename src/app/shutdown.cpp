#include "app/shutdown.h"

#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "app/entry.h"
#include "platform/fd_write.h"
#include "records/events.h"
#include "records/lifecycle.h"
#include "storage/app_log.h"

namespace brimvale::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

void run_step(const std::function<void()>& step) {
  if (step) step();
}

// The shutdown goes on whatever the step says: what it could not finish waits for the next start.
void run_step(const std::function<Result<void>()>& step) {
  if (step) (void)step();
}

void log_line(const ShutdownWiring& wiring, LogLevel level, std::string_view text) {
  if (wiring.log) wiring.log(level, kAppLogSourceApp, text);
}

bool succeeded(const std::function<Result<void>()>& step) {
  if (!step) return true;  // nothing of that kind runs in this build, so nothing is left to undo
  return step().has_value();
}

struct GatedRun {
  bool ran = false;
  bool completed = false;
};

// The steps under the gate. The clean mark is decided before the state is written, from what the
// restore and the stop reported and whether time is left.
bool run_final_steps(const FinalCleanup& steps, SteadyClock::time_point deadline) {
  const bool restored = succeeded(steps.restore_system_proxy);
  const bool stopped = succeeded(steps.stop_core_process);
  const bool clean = restored && stopped && SteadyClock::now() < deadline;
  if (!steps.store_shutdown_state) return false;
  const auto stored = steps.store_shutdown_state(clean);
  return stored.has_value() && clean;
}

// Polls the gate until it is taken or the deadline is reached. Neither the `exiting` flag nor the
// lifecycle word stops it: the shutdown set both itself.
GatedRun run_final_cleanup_gated(const ShutdownWiring& wiring, SteadyClock::time_point deadline) {
  GatedRun outcome;
  const auto body = [&] {
    if (SteadyClock::now() >= deadline) return;
    outcome.ran = true;
    outcome.completed = run_final_steps(wiring.final_steps, deadline);
  };
  const GateAttempt& attempt = wiring.final_steps.under_gate;
  while (true) {
    const bool taken = attempt ? attempt(body) : (body(), true);
    if (taken || SteadyClock::now() >= deadline) return outcome;
    std::this_thread::sleep_for(wiring.gate_poll);
  }
}

void announce(EventSink& events, std::uint64_t word) {
  events.emit(events::kAppLifecycle, to_json_value(app_lifecycle_status(word)));
}

// What the log may still take to reach its file when a blocked cleanup ends the process.
constexpr std::chrono::milliseconds kOverrunLogFlush{500};

[[noreturn]] void end_for_failed_spawn() {
  (void)platform::write_all(STDERR_FILENO, std::string(kSpawnFailedText) + "\n");
  std::_Exit(kExitFatal);
}

}  // namespace

CleanupOutcome run_lifecycle_cleanup(const ShutdownWiring& wiring, SteadyClock::time_point deadline) {
  const SubsystemCleanup& steps = wiring.subsystems;
  run_step(steps.restart_connection_feedback);
  log_line(wiring, LogLevel::Info, kCleanupStartLine);
  run_step(steps.end_node_test_run);
  run_step(steps.stop_stability_loop);
  run_step(steps.release_codex_route);
  run_step(steps.stop_traffic_monitor);
  run_step(steps.cancel_openai_policy_generation);

  const GatedRun gated = run_final_cleanup_gated(wiring, deadline);
  CleanupOutcome outcome = CleanupOutcome::Completed;
  if (!gated.ran) {
    outcome = CleanupOutcome::Deadline;
  } else if (!gated.completed) {
    outcome = SteadyClock::now() >= deadline ? CleanupOutcome::Deadline : CleanupOutcome::Incomplete;
  }
  switch (outcome) {
    case CleanupOutcome::Completed:
      log_line(wiring, LogLevel::Info, kCleanupCompletedLine);
      break;
    case CleanupOutcome::Deadline:
      log_line(wiring, LogLevel::Warn, kCleanupDeadlineLine);
      break;
    case CleanupOutcome::Incomplete:
      log_line(wiring, LogLevel::Warn, kCleanupIncompleteLine);
      break;
  }
  return outcome;
}

AppLifecycle::AppLifecycle(EventSink& events, asio::any_io_executor tasks, ShutdownWiring wiring,
                           lifecycle::LifecycleWord& word)
    : events_(events),
      tasks_(std::move(tasks)),
      wiring_(std::make_shared<const ShutdownWiring>(std::move(wiring))),
      word_(word) {}

void end_process_after_overrun() {
  (void)storage::flush_app_log(kOverrunLogFlush);
  std::_Exit(kExitNormal);
}

AppLifecycle::~AppLifecycle() {
  if (!cleanup_done_.valid()) return;
  if (!wiring_->end_process) {
    cleanup_done_.wait();
    return;
  }
  if (cleanup_done_.wait_until(deadline_ + kCleanupOverrunGrace) == std::future_status::ready) return;
  wiring_->end_process();
}

void AppLifecycle::begin_shutdown() {
  (void)word_.apply(lifecycle::Transition::BeginShutdown);
  const bool already = wiring_->mark_exiting ? wiring_->mark_exiting() : own_exiting_.exchange(true);
  if (already) return;
  run_step(wiring_->take_manual_control);
  announce(events_, word_.load());

  const auto deadline = SteadyClock::now() + wiring_->budget;
  deadline_ = deadline;
  // The cleanup reports when it ended: one that ends only at the deadline (a gate held past it) did
  // not finish in time either, even when its message wins the race with this wait's own timeout.
  auto done = std::make_shared<std::promise<SteadyClock::time_point>>();
  std::shared_future<SteadyClock::time_point> finished = done->get_future().share();
  cleanup_done_ = finished;
  try {
    // Not joined here: the caller gets the event loop back once the budget is spent.
    std::thread([wiring = wiring_, deadline, done] {
      (void)run_lifecycle_cleanup(*wiring, deadline);
      done->set_value(SteadyClock::now());
    }).detach();
  } catch (const std::system_error&) {
    end_for_failed_spawn();
  }
  const bool in_time = finished.wait_until(deadline) == std::future_status::ready && finished.get() < deadline;
  if (!in_time) (void)platform::write_all(STDERR_FILENO, kShutdownBudgetExceededLine);
}

void AppLifecycle::announce_async(std::uint64_t word) {
  asio::post(tasks_, [this, word] {
    announce(events_, word);
    const AppLifecycleStatus status = app_lifecycle_status(word);
    log_line(*wiring_, LogLevel::Info, fmt::format("lifecycle phase={} generation={}", status.phase, status.generation));
  });
}

void AppLifecycle::handle_session_end(SessionEndNotice notice) {
  switch (notice) {
    case SessionEndNotice::QueryEnd:
      if (const auto word = word_.apply(lifecycle::Transition::SessionEndQuery)) announce_async(*word);
      return;
    case SessionEndNotice::EndCancelled:
      if (const auto word = word_.apply(lifecycle::Transition::SessionEndCancelled)) announce_async(*word);
      return;
    case SessionEndNotice::End:
      (void)word_.apply(lifecycle::Transition::SessionEnd);
      begin_shutdown();
      return;
  }
}

}  // namespace brimvale::app
