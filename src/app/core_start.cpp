/*
 * Takes the core from saved settings to an accepted run. File reads, the start and the stop go to
 * the blocking pool, while the waits for the controller, the listeners and the mode's hook are
 * coroutines. launch_active_profile loads the settings and calls start_core_with_acceptance, which
 * puts the feedback calls around start_and_accept; that one prepares, starts, accepts and, on a
 * refusal, stops the run it recorded. The run identity taken from the start's status ties these
 * steps together, because the core may end or be replaced while a coroutine is suspended.
 */
#include "app/core_start.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

#include "app/core_control.h"
#include "app/error_reporting.h"
#include "config/effective.h"
#include "core/mihomo_api.h"
#include "records/enums.h"
#include "storage/app_log.h"
#include "util/task_runtime.h"

namespace brimvale::app {

namespace {

inline constexpr std::string_view kStartStepFaultText = "Mihomo 启动步骤异常结束";

// Reporting happens as part of the conversion, so an error that already is a CommandError must be
// passed on with plain std::unexpected; sending it through here again would report it twice.
std::unexpected<CommandError> reported(AppError error) { return std::unexpected(report_command_error(std::move(error))); }

void log_runtime(storage::AppLogLevel level, std::string_view text) {
  storage::append_app_log(level, storage::AppLogSource::Runtime, text);
}

struct PreparedStart {
  std::filesystem::path data_dir;
  profiles::EffectiveConfig effective;
};

// The data folder and the effective configuration of the active revision; the step reads files, so
// it runs on the blocking pool and owns everything it uses.
asio::awaitable<Result<PreparedStart>> prepare_start(Application& app, const AppSettings& settings) {
  auto body = [&app, settings]() -> Result<PreparedStart> {
    PreparedStart prepared;
    prepared.data_dir = TRY(app.data_folder());
    prepared.effective = TRY(profiles::build_active_effective_config(app.profile_services(), settings));
    return prepared;
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto prepared = co_await std::move(blocking);
  // There are two layers of failure. An empty outer layer means the pool task itself gave no
  // result, so only a fixed text can be answered; the inner Result carries the step's own error
  // and is returned unchanged.
  if (!prepared) co_return fail(AppError::runtime(std::string(kStartStepFaultText)));
  co_return std::move(*prepared);
}

asio::awaitable<Result<RuntimeStatus>> start_gated(Application& app, std::filesystem::path data_dir,
                                                   const AppSettings& settings, std::string text,
                                                   std::optional<std::uint64_t> resume_generation) {
  // The folder and the text are moved in and the settings copied, so the closure does not depend
  // on this coroutine's parameters while it runs on a pool thread; only the application is held by
  // reference.
  auto body = [&app, data_dir = std::move(data_dir), settings, text = std::move(text), resume_generation] {
    return start_core_gated(app, data_dir, settings, text, resume_generation);
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto started = co_await std::move(blocking);
  if (!started) co_return fail(AppError::runtime(std::string(kStartStepFaultText)));
  co_return std::move(*started);
}

// Stops the core on the blocking pool; the outcome is not waited for by anyone who could use it.
asio::awaitable<void> stop_core(Application& app, bool restore_proxy) {
  auto body = [&app, restore_proxy] {
    if (restore_proxy) (void)restore_system_proxy(app.hooks());
    (void)core::stop_core_process(app.core_runtime(), app.core_services());
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  (void)co_await std::move(blocking);
}

using SteadyClock = std::chrono::steady_clock;

// Whether something accepts a TCP connection on the loopback port before `limit` passes; nothing is sent.
asio::awaitable<bool> loopback_accepts(std::uint16_t port, SteadyClock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // The probe connection is closed by the socket's destructor when this coroutine ends.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error;
  // redirect_error makes a refused connection finish normally with `error` set, which ends the
  // race at once. As an exception it would not count as a success for operator||, and a refusal
  // would sit out the whole sleep.
  auto connecting = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  auto outcome = co_await (std::move(connecting) || sleep_for(limit));
  // Index 0 covers both an accepted and a refused connection, so `error` has to be looked at too;
  // index 1 means the limit passed first.
  co_return outcome.index() == 0 && !error;
}

// A missing key, or a value that is not an integer such as the string "7890", counts as not live
// yet. The comparison is made in 64 bits: narrowed to 16 bits, a shown value of 73426 would pass
// for port 7890.
bool shows_mixed_port(const core::CoreJson& configs, std::uint16_t port) {
  const auto found = configs.find("mixed-port");
  return found != configs.end() && found->is_number_integer() && found->get<std::int64_t>() == port;
}

// The core's controller answers before the core has applied its configuration, and its listeners come
// after the proxies, groups and rules: the configuration is live once "configs" shows the configured
// mixed port and that port accepts a connection. Polled like the controller, until `deadline`.
asio::awaitable<bool> wait_for_listeners(const core::ControllerClient& client, std::uint16_t mixed_port,
                                         SteadyClock::time_point deadline) {
  for (;;) {
    if (SteadyClock::now() >= deadline) co_return false;
    // Each request gets just the time left until the deadline, so one that hangs cannot carry the
    // wait past it. A timeout empties the outer layer and a failed request the inner one; both
    // count as "not yet" and lead to another round.
    auto reading = with_timeout(core::controller_get_json(client, "configs"), deadline - SteadyClock::now());
    auto read = co_await std::move(reading);
    if (read && *read && shows_mixed_port(**read, mixed_port)) {
      auto connecting = loopback_accepts(mixed_port, deadline - SteadyClock::now());
      if (co_await std::move(connecting)) co_return true;
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) co_return false;
    // The pause is cut to the time left: with 30 ms to go and a longer poll interval it sleeps 30
    // ms, and the check at the top of the loop then ends the wait.
    auto pause = sleep_for(std::min<SteadyClock::duration>(core::kControllerPollInterval, left));
    if (!co_await std::move(pause)) co_return false;
  }
}

// Completes when the application begins to exit or the core's run is no longer `recorded`.
asio::awaitable<void> watch_core_run(core::MihomoRuntime& runtime, std::optional<core::CoreRunIdentity> recorded,
                                     SessionResumeManager& manager, std::chrono::steady_clock::duration period) {
  for (;;) {
    if (manager.exiting()) co_return;
    const auto current = core::core_run_identity(runtime);
    // Comparing presence first means that the next line dereferences both identities only when
    // both exist. If both are absent nothing has changed, and the watch goes on.
    if (current.has_value() != recorded.has_value()) co_return;
    if (current && *current != *recorded) co_return;
    const bool slept = co_await sleep_for(period);
    // A sleep that reports false ends the watch as well, which the waiting side treats like a
    // changed run.
    if (!slept) co_return;
  }
}

// Steps from the mode check to the acceptance; the feedback is reported by the caller.
asio::awaitable<StartOutcome> start_and_accept(Application& app, const AppSettings& settings,
                                               const ExpectedSystemProxy& expected,
                                               std::optional<std::uint64_t> resume_generation) {
  // A mode whose acceptance is not there could not be accepted, so nothing is started for it.
  if (auto missing = mode_acceptance_missing(app.hooks(), settings.network_mode)) co_return reported(*missing);

  auto preparing = prepare_start(app, settings);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return reported(std::move(prepared).error());

  // The warnings are read before the effective text is moved into the start below. The prefix
  // match is exact, so a warning beginning with "tun " is not logged.
  for (const std::string& warning : prepared->effective.summary.warnings) {
    if (warning.starts_with(kLoggedWarningPrefix)) log_runtime(storage::AppLogLevel::Info, warning);
  }
  log_runtime(storage::AppLogLevel::Info, start_preparation_line(settings));

  auto starting = start_gated(app, prepared->data_dir, settings, std::move(prepared->effective.text), resume_generation);
  auto started = co_await std::move(starting);
  if (!started) co_return reported(std::move(started).error());
  // Taken from this start's own answer rather than from the runtime's present state, so a core
  // that replaced it in the meantime is not mistaken for it. Without an identity the cleanup at
  // the end stops nothing.
  const auto recorded = recorded_run_identity(*started);

  StartOutcome accepted;
  // Only the TUN acceptance is raced against the watcher. In the other modes the acceptance runs
  // to its own end, and an exit of the application is noticed only by the check that follows it.
  if (settings.network_mode == NetworkMode::Tun) {
    auto watched = await_core_start_acceptance(accept_core_start(app, settings, expected), app.core_runtime(),
                                               recorded, app.session_resume(), app.start_timing().watch_period);
    accepted = co_await std::move(watched);
  } else {
    auto accepting = accept_core_start(app, settings, expected);
    accepted = co_await std::move(accepting);
  }

  if (accepted) {
    log_runtime(storage::AppLogLevel::Info, kAcceptedStartLine);
    // The shutdown's cleanup stops this core; a start it overtook must not count as accepted.
    if (app.session_resume().exiting()) co_return reported(AppError::conflict(std::string(kStartCancelledByExitText)));
    // The hook is optional, and it comes after the exit check so that a cancelled start does not
    // wake anything.
    if (app.hooks().wake_stability) app.hooks().wake_stability();
    co_return StartOutcome{};
  }

  // The runtime is asked again after all the waiting: the core is stopped only while it still
  // holds the run this start created, and a missing identity on either side leaves it alone. The
  // caller gets the acceptance's error; how the stop went is not passed on.
  const auto current = core::core_run_identity(app.core_runtime());
  if (recorded && current && *recorded == *current) {
    auto stopping = stop_core(app, false);
    co_await std::move(stopping);
  }
  co_return accepted;
}

}  // namespace

std::string start_preparation_line(const AppSettings& settings) {
  return fmt::format("准备启动：模式={}；本地端口={}；控制端口={}", network_mode_log_word(settings.network_mode),
                     settings.mixed_port, settings.controller_port);
}

std::string tun_start_incomplete_line(const CommandError& error) {
  return fmt::format("TUN 启动未完成：阶段={}；{}", error_stage_word(error.stage), error.message);
}

// The start time belongs to the identity because the system may hand out the same process id
// again. An id of 0 is treated like a missing one.
std::optional<core::CoreRunIdentity> recorded_run_identity(const RuntimeStatus& status) {
  if (!status.pid || *status.pid == 0 || !status.started_at) return std::nullopt;
  return core::CoreRunIdentity{*status.pid, *status.started_at};
}

asio::awaitable<StartOutcome> await_core_start_acceptance(asio::awaitable<StartOutcome> acceptance,
                                                        core::MihomoRuntime& runtime,
                                                        std::optional<core::CoreRunIdentity> recorded,
                                                        SessionResumeManager& manager,
                                                        std::chrono::steady_clock::duration period) {
  using namespace asio::experimental::awaitable_operators;
  // operator|| asks the losing side to cancel and resumes only when both have ended, so a dropped
  // acceptance is no longer at work when the caller goes on to stop the core. A refused acceptance
  // is a value, not an exception; it wins the race as index 0 and is returned as it is.
  auto outcome = co_await (std::move(acceptance) || watch_core_run(runtime, recorded, manager, period));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return reported(AppError::tun_startup(TunStage::Cancelled, std::string(kAcceptanceSessionEndedText), false));
}

asio::awaitable<StartOutcome> accept_core_start(Application& app, const AppSettings& settings,
                                              const ExpectedSystemProxy& expected) {
  auto client = core::new_controller_client(app.runtime(), settings.controller_port, settings.controller_secret,
                                            core::kControllerRequestTimeout, false);
  if (!client) co_return reported(std::move(client).error());
  const auto limit = settings.network_mode == NetworkMode::Tun ? app.start_timing().tun_controller_limit
                                                               : app.start_timing().controller_limit;
  // One deadline covers both waits. With a limit of 10 seconds and a controller that answers after
  // 4, the listeners have 6 left.
  const auto deadline = SteadyClock::now() + limit;
  auto waiting = core::wait_for_controller(*client, limit);
  auto answered = co_await std::move(waiting);
  if (!answered) {
    co_return reported(AppError::startup(StartupFailure::CoreNotReady, error_display_text(answered.error())));
  }
  // Nothing may point at the mixed port, nor call the start running, before the core listens there.
  auto listening = wait_for_listeners(*client, settings.mixed_port, deadline);
  if (!co_await std::move(listening)) {
    // wait_for_listeners answers only yes or no, so the timeout text is supplied here. The failure
    // is the same CoreNotReady as for a controller that never answered.
    const AppError timed_out = AppError::runtime(std::string(core::kControllerStartTimeoutText));
    co_return reported(AppError::startup(StartupFailure::CoreNotReady, error_display_text(timed_out)));
  }

  const SubsystemHooks& hooks = app.hooks();
  Result<void> completed = {};
  switch (settings.network_mode) {
    // Listening is all that manual mode asks for, so no hook is called.
    case NetworkMode::Manual: co_return StartOutcome{};
    case NetworkMode::SystemProxy: {
      // start_and_accept has checked this before starting the core, but this routine can also be
      // called directly, and the hook is invoked just below.
      if (auto missing = mode_acceptance_missing(hooks, settings.network_mode)) co_return reported(*missing);
      auto taking = hooks.system_proxy_acceptance(settings, expected);
      completed = co_await std::move(taking);
      break;
    }
    case NetworkMode::Tun: {
      if (auto missing = mode_acceptance_missing(hooks, settings.network_mode)) co_return reported(*missing);
      auto checking = hooks.tun_acceptance(settings);
      completed = co_await std::move(checking);
      break;
    }
  }
  if (!completed) co_return reported(std::move(completed).error());
  co_return StartOutcome{};
}

asio::awaitable<StartOutcome> start_core_with_acceptance(Application& app, AppSettings settings,
                                                       ExpectedSystemProxy expected,
                                                       std::optional<std::uint64_t> resume_generation) {
  const SubsystemHooks& hooks = app.hooks();
  std::optional<std::uint64_t> operation;
  // Without this hook `operation` stays empty and the success calls below are skipped. The issue
  // call takes no operation id, so it does not depend on it.
  if (hooks.begin_feedback) operation = hooks.begin_feedback(settings.network_mode, FeedbackPhase::Validating);

  // start_and_accept keeps references to `settings` and `expected`. They are this coroutine's own
  // by-value parameters and live in its frame, which outlasts the await.
  auto running = start_and_accept(app, settings, expected, resume_generation);
  StartOutcome outcome = co_await std::move(running);

  const bool tun = settings.network_mode == NetworkMode::Tun;
  if (outcome) {
    if (operation && hooks.set_feedback_phase) hooks.set_feedback_phase(*operation, FeedbackPhase::Enabled);
    // In TUN mode the acceptance has already taken the feedback through its own phases.
    if (operation && !tun && hooks.complete_feedback) hooks.complete_feedback(*operation, settings);
    co_return outcome;
  }
  if (tun) log_runtime(storage::AppLogLevel::Error, tun_start_incomplete_line(outcome.error()));
  // While the application exits, the failure is not set as a connection issue; the caller still
  // receives it.
  if (!app.session_resume().exiting() && hooks.set_feedback_issue) hooks.set_feedback_issue(outcome.error());
  co_return outcome;
}

asio::awaitable<LaunchOutcome> launch_active_profile(Application& app) {
  struct Loaded {
    std::filesystem::path data_dir;
    AppSettings settings;
  };
  auto load = [&app]() -> Result<Loaded> {
    Loaded loaded;
    loaded.data_dir = TRY(app.data_folder());
    loaded.settings = TRY(app.load_settings(loaded.data_dir));
    return loaded;
  };
  auto loading = app.runtime().run_blocking(std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return reported(AppError::runtime(std::string(kStartStepFaultText)));
  if (!*loaded) co_return reported(std::move(*loaded).error());

  auto starting = start_core_with_acceptance(app, (*loaded)->settings, std::nullopt);
  auto started = co_await std::move(starting);
  // The start has already reported this error, so it is passed on without reported().
  if (!started) co_return std::unexpected(std::move(started).error());

  // The mark is written only after the acceptance, so a refused start leaves the recorded wish as
  // it was.
  auto mark = [&app, data_dir = (*loaded)->data_dir] { return mark_core_desired_running_gated(app, data_dir); };
  auto marking = app.runtime().run_blocking(std::move(mark));
  auto marked = co_await std::move(marking);
  // Either layer can fail here: the pool task gave no result, or the write itself was refused.
  // Both lead to the same undo, whose own outcome is dropped in favour of the marking error.
  if (!marked || !*marked) {
    // A core nobody recorded as wanted would not come back after a restart: take it down again,
    // under the gate as every write of the system proxy.
    auto undoing = app.runtime().run_blocking([&app] { stop_core_for_resume(app); });
    (void)co_await std::move(undoing);
    if (!marked) co_return reported(AppError::runtime(std::string(kStartStepFaultText)));
    co_return reported(std::move(*marked).error());
  }
  // Built anew rather than taken from the start's answer, so the page sees the core as it is after
  // the acceptance and the marking.
  co_return core::build_runtime_status(app.core_runtime(), app.core_services());
}

}  // namespace brimvale::app
