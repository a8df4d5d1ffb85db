/*
 * Turns the saved settings and run state into a published status and, when the last session is
 * wanted back, into one background coroutine that loops over attempts. Each attempt waits, sees to
 * the helper service in Tun mode, rechecks the captured choices under the configuration lock and
 * starts the core; only a retryable network failure leads to another. User commands interrupt it
 * through the manager's generation: the waits and the start race against its change, and
 * preparation is followed by a check of it. The lease travels inside the prepared value, so it
 * covers both the start and its undoing.
 */
#include "app/session_resume_pass.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "app/core_control.h"
#include "core/runtime.h"
#include "records/command_error.h"
#include "storage/app_log.h"
#include "storage/settings_store.h"
#include "util/task_runtime.h"

namespace brimvale::app {

namespace {

using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

// The cast drops fractions: a delay of 1500 ms is shown as 1 second.
std::string waiting_network_text(SteadyClock::duration delay) {
  return fmt::format("网络暂未就绪，{} 秒后继续恢复；保留上次模式，点击停止可取消。",
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

// Only these four fields can call a resumption off. Other settings may differ from the captured
// ones, and the start then uses the fresh values.
bool same_network_settings(const AppSettings& fresh, const AppSettings& captured) {
  return fresh.network_mode == captured.network_mode && fresh.mixed_port == captured.mixed_port &&
         fresh.controller_port == captured.controller_port && fresh.controller_secret == captured.controller_secret;
}

asio::awaitable<Result<TunHelperStatus>> await_helper_service_status(Application& app) {
  auto body = [&app] { return tun_admin_status(app.hooks()); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto status = co_await std::move(blocking);
  // Two layers of failure: the outer one means the blocking work did not finish and gets its own
  // text, the inner one is the reading's own error and is passed on.
  if (!status) co_return fail(AppError::platform(std::string(kHelperStatusUnfinishedText)));
  co_return std::move(*status);
}

// One attempt after the delay: the helper wait, the preparation and the start. True when the pass
// goes on to another attempt.
asio::awaitable<bool> resume_attempt(SessionResumeManager& manager, const ResumeStatusOutlets& outlets,
                                     const ResumeSteps& steps, const CapturedResume& captured) {
  const std::uint64_t generation = captured.generation;
  const auto set_status = [&](ResumePhase phase, std::string message) {
    set_resume_status_if_current(manager, outlets, generation, phase, std::move(message));
  };

  if (captured.settings.network_mode == NetworkMode::Tun) {
    set_status(ResumePhase::Restoring, std::string(kResumeHelperWaitText));
    // Whichever side finishes first wins and the other is cancelled; index 1 means the pass was
    // superseded, so it leaves without touching the status.
    auto helper = co_await (steps.wait_for_helper() || manager.wait_until_superseded(generation));
    if (helper.index() == 1) co_return false;
    if (const auto& ready = std::get<0>(helper); !ready) {
      set_status(ResumePhase::Paused, fmt::format("自动恢复已暂停：{}。原模式已保留，请处理后手动启动。",
                                                  error_display_text(ready.error())));
      co_return false;
    }
  }

  // Preparation is awaited to its end, not raced, so a manual command may have taken over
  // meanwhile; the generation check below catches that before the core is started.
  auto preparing = steps.prepare(captured);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    set_status(ResumePhase::Paused, fmt::format("自动恢复已暂停：{}。请检查后手动启动。",
                                                user_message_for_error(prepared.error()).title));
    co_return false;
  }
  if (!manager.is_resume_current(generation)) co_return false;
  set_status(ResumePhase::Restoring, std::string(kResumeRestoringText));

  // `prepared` stays in this frame during the start and the undo, so the lock is not released to a
  // waiting manual operation before a superseded start has been undone.
  auto started = co_await (steps.start(*prepared) || manager.wait_until_superseded(generation));
  if (started.index() == 1) {
    // Cancelling the start does not show how far it got, so the undo runs in any case.
    auto undoing = steps.undo_start();
    co_await std::move(undoing);
    co_return false;
  }
  const StartOutcome& outcome = std::get<0>(started);
  if (outcome) {
    // The start can win the race although control was taken at about the same moment; such a
    // success has to be undone too.
    if (manager.is_resume_current(generation)) {
      set_status(ResumePhase::Restored, std::string(kResumeRestoredText));
    } else {
      auto undoing = steps.undo_start();
      co_await std::move(undoing);
    }
    co_return false;
  }
  const CommandError& error = outcome.error();
  // Both conditions on the error are needed: a network failure not marked retryable pauses the
  // pass like any other error.
  if (manager.is_resume_current(generation) && error.code == ErrorCode::NetworkCheckFailed && error.retryable) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::SessionRestore, kResumeRetryWarning);
    co_return true;  // the lease goes with `prepared`, so the lock is free during the next wait
  }
  // Also reached by a superseded pass, for which the setter changes nothing.
  set_status(ResumePhase::Paused, fmt::format("自动恢复已暂停：{}；未自动降级模式，请检查后手动启动。",
                                              error.user_message.title));
  co_return false;
}

// The stop runs on the blocking pool to keep the runtime's worker free. Its outcome is dropped, as
// the pass ends either way.
asio::awaitable<void> undo_resume_start(Application& app) {
  auto body = [&app] { stop_core_for_resume(app); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  (void)co_await std::move(blocking);
}

}  // namespace

void set_resume_status_if_current(SessionResumeManager& manager, const ResumeStatusOutlets& outlets,
                                  std::uint64_t generation, ResumePhase phase, std::string message) {
  // Only NotCurrent stays silent. After Damaged the publishing goes on, and its fresh snapshot
  // shows the paused, unreadable status instead of the arguments.
  if (manager.set_status_if_current(generation, phase, std::move(message)) ==
      SessionResumeManager::StatusChange::NotCurrent) {
    return;
  }
  publish_session_resume_status(manager, outlets);
}

void start_session_resume(Application& app, const AppSettings& settings, const PersistentAppState& state) {
  ResumePhase phase = ResumePhase::Pending;
  std::string_view message = kResumePendingText;
  // The order decides which message is shown: with restoring switched off, a missing profile is
  // not reported.
  if (!settings.restore_last_session) {
    phase = ResumePhase::Idle;
    message = kResumeDisabledText;
  } else if (!state.desired_running) {
    phase = ResumePhase::Idle;
    message = kResumeNotWantedText;
  } else if (!state.active_profile_id || !state.active_revision_id) {
    phase = ResumePhase::Paused;
    message = kResumeProfileMissingText;
  }
  SessionResumeManager& manager = app.session_resume();
  // A round begins for idle and paused too, since this call is what stores their message. An empty
  // generation means a damaged status or an exiting application, and no pass is spawned.
  const auto generation = manager.begin_resume_round(phase, std::string(message));
  publish_session_resume_status(manager, app.resume_outlets());
  if (!generation || phase != ResumePhase::Pending) return;
  CapturedResume captured{settings, state.active_profile_id, state.active_revision_id, *generation};
  // The pass outlives this call, so it owns its outlets, timing, steps and captured values; the
  // manager and the application are held by reference and must outlive it.
  app.runtime().spawn(
      run_session_resume(manager, app.resume_outlets(), app.resume_timing(), resume_steps(app), std::move(captured)));
}

asio::awaitable<void> run_session_resume(SessionResumeManager& manager, ResumeStatusOutlets outlets,
                                         ResumeTiming timing, ResumeSteps steps, CapturedResume captured) {
  const std::uint64_t generation = captured.generation;
  // The counter stays at its maximum instead of wrapping: back at 0 it would restart the delays
  // and skip the waiting status.
  for (std::size_t attempt = 0;; attempt = attempt == std::numeric_limits<std::size_t>::max() ? attempt : attempt + 1) {
    const SteadyClock::duration delay = timing.delay_for(attempt);
    // The first wait keeps the pending status set by the setup step; only later waits are for the
    // network.
    if (attempt != 0) {
      set_resume_status_if_current(manager, outlets, generation, ResumePhase::WaitingNetwork,
                                   waiting_network_text(delay));
    }
    auto waited = co_await (steps.wait(delay) || manager.wait_until_superseded(generation));
    // The index is tested first because reading the wait's result after a supersession would
    // throw.
    if (waited.index() == 1 || !std::get<0>(waited)) co_return;
    auto attempting = resume_attempt(manager, outlets, steps, captured);
    const bool again = co_await std::move(attempting);
    if (!again) co_return;
  }
}

// The steps keep a reference to the application, and the helper's limits are read when that step
// runs.
ResumeSteps resume_steps(Application& app) {
  return ResumeSteps{
      .wait = [](SteadyClock::duration delay) { return sleep_for(delay); },
      .wait_for_helper =
          [&app] { return wait_for_helper_service(app, app.resume_timing().helper_limit, app.resume_timing().helper_pause); },
      .prepare = [&app](const CapturedResume& captured) { return prepare_session_resume(app, captured); },
      .start =
          [&app](const PreparedResume& prepared) {
            return start_core_with_acceptance(app, prepared.settings, prepared.expected, prepared.generation);
          },
      .undo_start = [&app] { return undo_resume_start(app); },
  };
}

asio::awaitable<Result<void>> wait_for_helper_service(Application& app, SteadyClock::duration limit, SteadyClock::duration pause) {
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  for (;;) {
    // Each reading gets only the time left until the deadline, so one that hangs cannot stretch
    // the whole wait.
    auto reading = with_timeout(await_helper_service_status(app), deadline - SteadyClock::now());
    auto status = co_await std::move(reading);
    if (!status) co_return fail(AppError::platform(std::string(kHelperWaitExpiredText)));
    if (!*status) co_return fail(std::move(*status).error());
    const TunHelperStatus& read = **status;
    if (read.state == TunHelperState::Ready) co_return Result<void>{};
    if (read.state != TunHelperState::Checking) co_return fail(AppError::platform(read.message));
    // No reading is begun that could not start before the deadline. With a limit of 10 s and a
    // pause of 1 s, a checking state read at 9.2 s waits the last 0.8 s and fails.
    if (SteadyClock::now() + pause >= deadline) {
      const bool slept = co_await sleep_for(deadline - SteadyClock::now());
      (void)slept;
      co_return fail(AppError::platform(std::string(kHelperStillCheckingText)));
    }
    const bool slept = co_await sleep_for(pause);
    if (!slept) co_return fail(AppError::platform(std::string(kHelperStillCheckingText)));
  }
}

asio::awaitable<Result<PreparedResume>> prepare_session_resume(Application& app, CapturedResume captured) {
  // A single try: a busy lock fails the preparation, which pauses the pass instead of retrying.
  // The lease is held across the check, and a failure below releases it on return.
  auto lease = app.configuration_mutation_guard().try_acquire();
  if (!lease) co_return fail(std::move(lease).error());

  struct Checked {
    AppSettings settings;
    ExpectedSystemProxy expected;
  };
  // Copied before `captured` is moved into the check, because the result still needs it.
  const std::uint64_t generation = captured.generation;
  auto check = [&app, captured = std::move(captured)]() -> Result<Checked> {
    const auto data_dir = TRY(app.data_folder());
    Checked checked;
    checked.settings = TRY(app.load_settings(data_dir));
    const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
    // The wait leaves time for changes. If the mixed port was 7890 when captured and now reads
    // 7891, the resumption is refused; a new theme does not matter.
    const bool still_wanted = checked.settings.restore_last_session && state.desired_running &&
                              state.active_profile_id == captured.active_profile_id &&
                              state.active_revision_id == captured.active_revision_id &&
                              same_network_settings(checked.settings, captured.settings);
    if (!still_wanted) return fail(AppError::conflict(std::string(kResumeChangedText)));
    const RuntimeStatus status = core::build_runtime_status(app.core_runtime(), app.core_services());
    if (status.phase == CoreRunState::Running) return fail(AppError::conflict(std::string(kResumeCoreRunningText)));
    // The captured mode equals the fresh one here, as the comparison above has passed. In other
    // modes `expected` keeps its default value.
    if (captured.settings.network_mode == NetworkMode::SystemProxy) {
      if (!app.hooks().read_system_proxy_state) {
        return fail(AppError::platform(std::string(kSystemProxyModeMissingText)));
      }
      checked.expected = TRY(app.hooks().read_system_proxy_state());
    }
    return checked;
  };
  auto blocking = app.runtime().run_blocking(std::move(check));
  auto checked = co_await std::move(blocking);
  if (!checked) co_return fail(AppError::runtime(std::string(kResumeCheckUnfinishedText)));
  if (!*checked) co_return fail(std::move(*checked).error());
  co_return PreparedResume{std::move((*checked)->settings), std::move((*checked)->expected), std::move(*lease),
                           generation};
}

}  // namespace brimvale::app
