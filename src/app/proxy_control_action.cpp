/*
 * Runs one user action on the proxy (refresh, start, switch or stop) from the busy check to the
 * final state event. A start or switch becomes a plan, the plan a list of network steps, and the
 * finished steps an expected outcome that is compared with a freshly read snapshot. The planning
 * and checking functions are pure, while the coroutines do the work and try to put the earlier
 * mode and run state back when a launch or restart fails midway. The operation permit is taken
 * first and the configuration lease second, and the body runs only with both.
 */
#include "app/proxy_control_action.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "app/application.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/network_mode.h"
#include "app/proxy_control_snapshot.h"
#include "proxy/system_proxy.h"
#include "records/events.h"
#include "storage/settings_store.h"

namespace brimvale::app {

namespace {

using Verdict = std::expected<OutcomeCheck, CommandError>;

inline constexpr std::string_view kActionStepFaultText = "代理操作步骤异常结束";

// For errors that are still an `AppError`. A `CommandError` from a called step is passed on with a
// plain `std::unexpected` instead, so it is not reported a second time here.
std::unexpected<CommandError> reported(AppError error) { return std::unexpected(report_command_error(std::move(error))); }

// What the planning needs to know of a core phase: Running may be kept, switched live or
// restarted, Idle may be launched, and Changing is refused as busy. A crashed core counts as Idle,
// so it can be started again.
enum class PhaseGroup : std::uint8_t { Running, Idle, Changing };

PhaseGroup group_of(CoreRunState phase) {
  switch (phase) {
    case CoreRunState::Running: return PhaseGroup::Running;
    case CoreRunState::Uninitialized:
    case CoreRunState::Stopped:
    case CoreRunState::Crashed: return PhaseGroup::Idle;
    case CoreRunState::Validating:
    case CoreRunState::Starting:
    case CoreRunState::Stopping:
    case CoreRunState::Recovering: return PhaseGroup::Changing;
  }
  // Reached only by a value outside the enumeration, which is then refused as busy rather than
  // acted on.
  return PhaseGroup::Changing;
}

std::string_view busy_label(const Request& request) {
  struct Label {
    std::string_view operator()(const Request::Refresh&) const { return kBusyRefreshing; }
    std::string_view operator()(const Request::Start&) const { return kBusyStarting; }
    std::string_view operator()(const Request::Switch&) const { return kBusySwitching; }
    std::string_view operator()(const Request::Stop&) const { return kBusyStopping; }
  };
  return std::visit(Label{}, request.action);
}

CoreRunState current_core_phase(Application& app) {
  return core::build_runtime_status(app.core_runtime(), app.core_services()).phase;
}

void emit_state(Application& app, const ProxyControlSnapshot& snapshot) {
  app.shell().emit(events::kProxyControlState, to_json_value(snapshot));
}

// The `active` flag of the system proxy's status, read as the status command reads it.
asio::awaitable<std::expected<bool, CommandError>> read_system_proxy_active(Application& app) {
  auto read = [&app] { return proxy::system_proxy_snapshot_status(app.system_proxy_host()); };
  auto reading = guarded_read(app.read_guard(), &report_read_failure, std::move(read));
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return status->active;
}

struct BodyInputs {
  PersistentAppState state;
  AppSettings settings;
};

asio::awaitable<std::expected<BodyInputs, CommandError>> load_body_inputs(Application& app) {
  auto load = [&app]() -> Result<BodyInputs> {
    const auto data_dir = TRY(app.data_folder());
    BodyInputs inputs;
    inputs.state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
    inputs.settings = TRY(app.load_settings(data_dir));
    return inputs;
  };
  auto blocking = app.runtime().run_blocking(std::move(load));
  auto loaded = co_await std::move(blocking);
  // Two layers of failure: the outer one means the blocking job itself gave no result and gets the
  // general step text, the inner one is the load's own error and keeps its message.
  if (!loaded) co_return reported(AppError::runtime(std::string(kActionStepFaultText)));
  if (!*loaded) co_return reported(std::move(*loaded).error());
  co_return std::move(**loaded);
}

// A stop that names no mode, or names the configured one, goes straight to the idle check. With
// SystemProxy configured, a request to stop Tun returns Unchecked and touches nothing; with Manual
// configured, a request to stop SystemProxy goes on only if the system proxy is still active.
asio::awaitable<Verdict> run_stop_procedure(Application& app, std::optional<NetworkMode> requested,
                                            NetworkMode configured, CoreRunState phase, const PersistentAppState& state) {
  const OutcomeCheck stopped{OutcomeCheck::Kind::Stopped};
  if (requested && *requested != configured) {
    // Stopping a mode that is not in force changes nothing, except a system proxy that is still ours.
    if (*requested != NetworkMode::SystemProxy || configured != NetworkMode::Manual) {
      co_return OutcomeCheck{OutcomeCheck::Kind::Unchecked};
    }
    auto reading = read_system_proxy_active(app);
    auto active = co_await std::move(reading);
    if (!active) co_return std::unexpected(std::move(active).error());
    if (!*active) co_return OutcomeCheck{OutcomeCheck::Kind::Unchecked};
  }
  // The full stop is skipped only when nothing is left to undo: the core is idle, the saved state
  // neither wants it running nor records an unclean end, and the system proxy is known to be off.
  // A failed proxy read is not returned here; it leads to the full stop, as an active proxy does.
  if (group_of(phase) == PhaseGroup::Idle && !state.desired_running && state.clean_shutdown) {
    auto reading = read_system_proxy_active(app);
    auto active = co_await std::move(reading);
    if (active && !*active) co_return stopped;
  }
  auto stopping = stop_core_on_blocking_pool(app, true);
  auto outcome = co_await std::move(stopping);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return stopped;
}

// Puts the previous mode and run state back after `error`; only ever adds to its user message.
asio::awaitable<CommandError> restore_after_failed_step(Application& app, CommandError error, NetworkMode configured,
                                                        bool mode_changed, bool core_stopped) {
  // With the session no longer current, the first error goes back unaltered and no setting is
  // touched.
  if (!ensure_session_current()) co_return error;
  UserMessage& message = error.user_message;
  // The phase is read again because the failed step may have left the core running or in
  // transition. The mode is put back only under an idle core; otherwise the message says that
  // things were left as found.
  if (group_of(current_core_phase(app)) != PhaseGroup::Idle) {
    message.description += kLeftAsFoundText;
    message.details += "\n";
    message.details += kLeftAsFoundDetail;
    co_return error;
  }
  // Starts as a success, so when the mode was not changed the restart of the core below still
  // runs.
  StepOutcome restored;
  if (mode_changed) {
    auto setting = run_network_step(app, NetworkStep{NetworkStep::Kind::SetMode, configured});
    restored = co_await std::move(setting);
  }
  // The core is started again only if it ran before and the mode is back; starting it after a
  // failed mode change would run it in a mode other than the earlier one.
  if (restored && core_stopped) {
    if (auto current = ensure_session_current(); !current) {
      restored = std::unexpected(report_command_error(std::move(current).error()));
    } else {
      auto starting = run_network_step(app, NetworkStep{NetworkStep::Kind::StartCore});
      restored = co_await std::move(starting);
    }
  }
  if (restored) {
    message.description += core_stopped ? kRestoredModeAndRunText : kRestoredModeStoppedText;
  } else {
    message.description += kRestoreFailedText;
    message.details += "\n";
    message.details += kRestoreFailedDetailPrefix;
    message.details += restored.error().message;
  }
  co_return error;
}

asio::awaitable<Verdict> run_plan(Application& app, NetworkMode configured, const ActionPlan& plan) {
  bool mode_changed = false;
  bool core_stopped = false;
  for (const NetworkStep& step : plan_network_steps(configured, plan)) {
    if (auto current = ensure_session_current(); !current) co_return reported(std::move(current).error());
    // Set before the step runs, so a mode change that fails partway is also put back.
    // `core_stopped` is set only after a successful stop, so a restart whose StopCore fails has
    // nothing to restore and returns the error as it is.
    if (step.kind == NetworkStep::Kind::SetMode) mode_changed = true;
    auto running = run_network_step(app, step);
    auto done = co_await std::move(running);
    if (!done) {
      // Going from SystemProxy to Tun, a failed StartCore finds both flags set, so SystemProxy is
      // configured again and the core restarted. A failed live switch returns its error without
      // any restoration.
      const bool restorable = plan.kind == ActionPlan::Kind::Launch || plan.kind == ActionPlan::Kind::Restart;
      if (!restorable || (!mode_changed && !core_stopped)) co_return std::unexpected(std::move(done).error());
      auto restoring = restore_after_failed_step(app, std::move(done).error(), configured, mode_changed, core_stopped);
      co_return std::unexpected(co_await std::move(restoring));
    }
    if (step.kind == NetworkStep::Kind::StopCore) core_stopped = true;
  }
  co_return outcome_check_of(configured, plan);
}

asio::awaitable<Verdict> run_operation_body(Application& app, const Request& request) {
  if (auto current = ensure_session_current(); !current) co_return reported(std::move(current).error());
  auto loading = load_body_inputs(app);
  auto inputs = co_await std::move(loading);
  if (!inputs) co_return std::unexpected(std::move(inputs).error());
  const NetworkMode configured = inputs->settings.network_mode;
  const CoreRunState phase = current_core_phase(app);

  // Handled before the profile check below, so a stop works without an active profile.
  if (const auto* stop = std::get_if<Request::Stop>(&request.action)) {
    auto stopping = run_stop_procedure(app, stop->mode, configured, phase, inputs->state);
    co_return co_await std::move(stopping);
  }

  if (!inputs->state.active_profile_id || !inputs->state.active_revision_id) {
    CommandError error = report_command_error(AppError::conflict(std::string(kActivateProfileFirstText)));
    error.user_message.action = "profiles";
    co_return std::unexpected(std::move(error));
  }

  // `plan_proxy_action` looks at this flag only for a running core whose target and configured
  // mode are both SystemProxy, so in the other cases false changes nothing and the read is spared.
  bool system_proxy_active = false;
  if (configured == NetworkMode::SystemProxy && phase == CoreRunState::Running) {
    auto reading = read_system_proxy_active(app);
    auto active = co_await std::move(reading);
    if (!active) co_return std::unexpected(std::move(active).error());
    system_proxy_active = *active;
  }

  const auto* switching = std::get_if<Request::Switch>(&request.action);
  // `std::get` throws if the request is a refresh; the runner keeps refreshes out of this
  // function, and a stop has returned above.
  const std::optional<NetworkMode> requested =
      switching != nullptr ? std::optional(switching->mode) : std::get<Request::Start>(request.action).mode;
  auto plan = plan_proxy_action(switching != nullptr, requested, configured, phase, system_proxy_active);
  if (!plan) co_return reported(std::move(plan).error());
  // `run_plan` takes the plan by reference across its suspensions; `plan` lives in this
  // coroutine's frame, which waits for it to finish.
  auto running = run_plan(app, configured, *plan);
  co_return co_await std::move(running);
}

// Used when the steps reported success but the snapshot does not show their result. The
// description opens with the network label just read, so the user sees the actual state.
CommandError outcome_mismatch(const ProxyControlSnapshot& fresh) {
  CommandError error = report_command_error(AppError::conflict(std::string(kOutcomeUncheckedText)));
  error.user_message.title = std::string(kOutcomeUncheckedTitle);
  error.user_message.description = fmt::format("{}。请刷新状态；未自动再次执行操作。", fresh.network.label);
  error.user_message.action = "refresh";
  return error;
}

}  // namespace

Result<ActionPlan> plan_proxy_action(bool switching, std::optional<NetworkMode> requested, NetworkMode configured,
                                     CoreRunState phase, bool system_proxy_active) {
  const NetworkMode target = requested.value_or(configured);
  switch (group_of(phase)) {
    case PhaseGroup::Changing: return fail(AppError::conflict(std::string(kProxyOperationBusyText)));
    case PhaseGroup::Idle:
      // A start launches the core in whatever mode is the target, Manual included. A switch to
      // Manual on an idle core only stores the mode and leaves the core off.
      if (!switching) return ActionPlan{ActionPlan::Kind::Launch, target, true};
      return ActionPlan{ActionPlan::Kind::Launch, target, target != NetworkMode::Manual};
    case PhaseGroup::Running: break;
  }
  // A start never changes the mode of a running core: asked for Tun while SystemProxy runs, it
  // plans Keep, and the outcome is checked against SystemProxy.
  if (!switching) return ActionPlan{ActionPlan::Kind::Keep, target, false};
  // SystemProxy configured but not active does not count as kept: a switch to it falls through to
  // a live switch that sets the same mode again.
  if (target == configured && (system_proxy_active || target != NetworkMode::SystemProxy)) {
    return ActionPlan{ActionPlan::Kind::Keep, configured, false};
  }
  // Entering or leaving Tun takes a stop and a start of the core; Manual and SystemProxy are
  // exchanged while it runs.
  if (configured == NetworkMode::Tun || target == NetworkMode::Tun) return ActionPlan{ActionPlan::Kind::Restart, target, true};
  return ActionPlan{ActionPlan::Kind::LiveSwitch, target, false};
}

std::vector<NetworkStep> plan_network_steps(NetworkMode configured, const ActionPlan& plan) {
  std::vector<NetworkStep> steps;
  if (plan.kind == ActionPlan::Kind::Keep) return steps;
  // Comes first, so a failed Tun check ends the plan while the core and the mode are still as they
  // were.
  if (plan.target == NetworkMode::Tun) steps.push_back({NetworkStep::Kind::CheckTun});
  if (plan.kind == ActionPlan::Kind::LiveSwitch) {
    // Not compared with `configured`, unlike the launch and restart below, because a live switch
    // may have to set the configured SystemProxy again.
    steps.push_back({NetworkStep::Kind::SetMode, plan.target});
    return steps;
  }
  // The order is stop, set, start, so the mode changes while the core is down. From Manual to Tun
  // on a running core this gives CheckTun, StopCore, SetMode, StartCore; restarting in an
  // unchanged Tun leaves out SetMode.
  if (plan.kind == ActionPlan::Kind::Restart) steps.push_back({NetworkStep::Kind::StopCore});
  if (plan.target != configured) steps.push_back({NetworkStep::Kind::SetMode, plan.target});
  if (plan.start_core) steps.push_back({NetworkStep::Kind::StartCore});
  return steps;
}

OutcomeCheck outcome_check_of(NetworkMode configured, const ActionPlan& plan) {
  switch (plan.kind) {
    case ActionPlan::Kind::Keep: return {OutcomeCheck::Kind::ModeActive, configured};
    case ActionPlan::Kind::LiveSwitch: return {OutcomeCheck::Kind::ModeActive, plan.target};
    case ActionPlan::Kind::Launch:
    case ActionPlan::Kind::Restart:
      if (plan.start_core) return {OutcomeCheck::Kind::ModeActive, plan.target};
      // Without a start there is no running mode to look for, so only the stored mode is checked.
      return {OutcomeCheck::Kind::ModeConfigured, plan.target};
  }
  return {OutcomeCheck::Kind::Unchecked};
}

// Compares with the snapshot read after the action, not with what the steps returned. Unchecked
// passes with any snapshot, and a refresh passes once the network state is no longer the checking
// one.
bool verify_action_outcome(const OutcomeCheck& check, const ProxyControlSnapshot& fresh) {
  switch (check.kind) {
    case OutcomeCheck::Kind::AfterRefresh: return fresh.network.state != kNetworkChecking;
    case OutcomeCheck::Kind::Unchecked: return true;
    case OutcomeCheck::Kind::ModeActive:
      switch (check.mode) {
        case NetworkMode::Manual: return fresh.network.state == kNetworkLocalOnly;
        case NetworkMode::SystemProxy: return fresh.network.system_proxy_active;
        case NetworkMode::Tun: return fresh.network.tun_active;
      }
      return false;
    case OutcomeCheck::Kind::ModeConfigured: return fresh.configured_mode == check.mode;
    case OutcomeCheck::Kind::Stopped: return fresh.network.state == kNetworkClosed;
  }
  return false;
}

asio::awaitable<ActionOutcome> run_proxy_control_action(Application& app, Request request) {
  if (auto current = ensure_session_current(); !current) co_return reported(std::move(current).error());
  ProxyControlService& service = app.proxy_control();
  // Does not wait: a second action during a running one is refused as busy, before
  // `begin_operation` and so without a state event.
  std::optional<PermitHold> permit = service.operation_lock().try_take();
  if (!permit) co_return reported(AppError::conflict(std::string(kProxyOperationBusyText)));

  const std::string_view label = busy_label(request);
  const bool refresh = std::holds_alternative<Request::Refresh>(request.action);
  // From here on failures are kept in `verdict` instead of being returned, so that
  // `finish_operation` and the final event also follow a failed action.
  emit_state(app, service.begin_operation(label));

  // Held until the runner returns: the final read, the final event and the refresh task's spawn
  // belong to the operation.
  std::optional<ConfigurationMutationLease> lease;
  Verdict verdict = OutcomeCheck{OutcomeCheck::Kind::AfterRefresh};
  if (!refresh) {
    auto guarding = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(),
                                           app.resume_outlets(), app.manual_lock_retry());
    auto taken = co_await std::move(guarding);
    if (!taken) {
      verdict = reported(std::move(taken).error());
    } else {
      lease.emplace(std::move(*taken));
      auto body = run_operation_body(app, request);
      verdict = co_await std::move(body);
    }
  }

  // Read after failures too, so the stored snapshot shows what the action left behind.
  auto reading = read_proxy_control_snapshot(app, refresh ? RouteSource::Read : RouteSource::Provided);
  ProxyControlSnapshot fresh = co_await std::move(reading);
  // Only a success is checked, so a failed action keeps its own error. The check must come before
  // `fresh` is moved into the service.
  if (verdict && !verify_action_outcome(*verdict, fresh)) verdict = std::unexpected(outcome_mismatch(fresh));

  ProxyControlSnapshot stored = service.finish_operation(std::move(fresh), label, verdict ? nullptr : &verdict.error());
  emit_state(app, stored);
  // The permit is given back before the refresh task is spawned, so the next action can already
  // take it, while the lease lasts until this coroutine ends. A refresh spawns no such task.
  permit.reset();
  if (!refresh) app.runtime().spawn(proxy_state_refresh_task(app));
  if (!verdict) co_return std::unexpected(std::move(verdict).error());
  co_return stored;
}

}  // namespace brimvale::app
