/*
 * Changes the network mode and runs the single steps of a larger network change. A mode change
 * loads the stored settings, then splits on whether the core runs: a running core has its system
 * proxy switched live, or the change is refused when TUN is involved, while a stopped core only
 * has its stored mode rewritten. Work that may block goes to the blocking pool and is awaited. An
 * AppError becomes a CommandError where it first surfaces, and callers pass that on without
 * reporting it again.
 */
#include "app/network_mode.h"

#include <optional>
#include <string>
#include <utility>

#include "app/application.h"
#include "app/core_control.h"
#include "app/core_start.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/tun_mode.h"
#include "core/connection_feedback.h"
#include "core/mihomo_api.h"
#include "proxy/system_proxy.h"
#include "storage/settings_store.h"
#include "text/redaction.h"

namespace brimvale::app {

namespace {

inline constexpr std::string_view kModeStepFaultText = "网络模式切换步骤异常结束";

std::unexpected<CommandError> reported(AppError error) { return std::unexpected(report_command_error(std::move(error))); }

// Runs `body` (returning Result<T>) on the blocking pool; its failure, or a body that ended without a
// result, reported.
template <typename F>
asio::awaitable<std::expected<ReadValueOf<F>, CommandError>> blocking_step(Application& app, F body) {
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto done = co_await std::move(blocking);
  // Two layers are unwrapped: `done` is empty when the body gave no result at all, `*done` holds
  // the Result the body returned. The value is moved out only once both hold.
  if (!done) co_return reported(AppError::runtime(std::string(kModeStepFaultText)));
  if (!*done) co_return reported(std::move(*done).error());
  co_return std::move(**done);
}

// Both views point at string literals, so they stay valid after the status they were chosen from
// is gone.
struct TunRefusal {
  std::string_view title;
  std::string_view action;
};

// The title and way out of a TUN permission status that is not ready.
TunRefusal tun_refusal(const TunHelperStatus& status) {
  // Title for the states without one of their own, picked by `supported` rather than by the state:
  // NotInstalled on a supported platform gives "TUN 服务尚未就绪" with the action "settings".
  const std::string_view unready = status.supported ? "TUN 服务尚未就绪" : "当前平台尚未支持 TUN";
  switch (status.state) {
    case TunHelperState::RequiresApproval: return {"TUN 还需要系统授权", "settings"};
    case TunHelperState::NeedsRepair: return {"辅助服务需要重新关联", "settings"};
    case TunHelperState::InvalidInstallation: return {"此安装包暂未满足 TUN 要求", "diagnostics"};
    case TunHelperState::Checking:
    case TunHelperState::Unreachable: return {unready, "refresh"};
    case TunHelperState::Unsupported:
    case TunHelperState::NotInstalled:
    case TunHelperState::Outdated:
    case TunHelperState::Ready: break;
  }
  return {unready, "settings"};
}

// Switches the mode while the core keeps running. One feedback operation spans the whole switch:
// it begins as Applying and ends either completed with the new settings or carrying the issue that
// stopped it. The caller has already ruled out TUN as both the old and the new mode.
asio::awaitable<ModeOutcome> switch_running_core(Application& app, NetworkMode mode, AppSettings settings) {
  core::ConnectionFeedback& feedback = app.connection_feedback();
  const std::uint64_t operation = core::begin_connection_feedback(feedback, mode, FeedbackPhase::Applying);
  // The user message goes into the feedback before the error is moved into the return value, so
  // the feedback and the command's answer tell the same failure.
  const auto failed = [&](AppError error) -> ModeOutcome {
    CommandError reported_error = report_command_error(std::move(error));
    core::set_feedback_issue(feedback, operation, reported_error.user_message);
    return std::unexpected(std::move(reported_error));
  };

  // The system proxy is switched only after the core's controller has answered within the limit; a
  // core that stays silent ends the switch here, before the proxy is touched.
  if (mode == NetworkMode::SystemProxy) {
    auto client = core::new_controller_client(app.runtime(), settings.controller_port, settings.controller_secret,
                                              core::kControllerRequestTimeout, false);
    if (!client) co_return failed(std::move(client).error());
    auto waiting = core::wait_for_controller(*client, app.start_timing().live_switch_controller_limit);
    auto answered = co_await std::move(waiting);
    if (!answered) {
      co_return failed(AppError::startup(StartupFailure::CoreNotReady, error_display_text(answered.error())));
    }
  }

  auto body = [&app, mode, settings] {
    return proxy::switch_network_mode_gated(app.system_proxy_host(), app.operation_gate(), mode, settings);
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto switched = co_await std::move(blocking);
  if (!switched) co_return failed(AppError::runtime(std::string(kModeStepFaultText)));
  if (!*switched) co_return failed(std::move(*switched).error());

  core::set_feedback_phase(feedback, operation, FeedbackPhase::Enabled);
  core::complete_connection_feedback(feedback, operation, **switched);
  // Answers with the settings the switch returned, not with the ones loaded before it.
  co_return public_settings_from_app_settings(**switched);
}

// With the core stopped only the stored mode changes; the system proxy is given back first for a
// mode that does not use it, under the gate as every write of it.
Result<AppSettings> store_mode_while_stopped(Application& app, NetworkMode mode) {
  // TUN is stored only when its helper is Ready; any other state returns before the proxy or the
  // settings are touched.
  if (mode == NetworkMode::Tun) {
    const TunHelperStatus admin = tun_admin_status(app.hooks());
    if (admin.state != TunHelperState::Ready) return fail(AppError::platform(admin.message));
  }
  // Comes before the store, so a failed restore leaves the old mode in the settings. TUN takes
  // this path as well, not only the mode without a proxy.
  if (mode != NetworkMode::SystemProxy) {
    TRY(app.session_resume().run_gated([&app] { return restore_system_proxy(app.hooks()); }));
  }
  const auto data_dir = TRY(app.data_folder());
  // Read afresh instead of taking the copy apply_network_mode loaded, so only network_mode changes
  // on top of what is stored at this moment.
  AppSettings settings = TRY(app.load_settings(data_dir));
  settings.network_mode = mode;
  TRY(storage::store_app_settings(app.platform().fs, data_dir, settings));
  return settings;
}

// Tests whether TUN could be used, without changing the stored mode: first the helper's status,
// then, only if that is Ready, the preflight.
asio::awaitable<StepOutcome> check_tun(Application& app) {
  (void)core::build_runtime_status(app.core_runtime(), app.core_services());
  auto read = [&app]() -> Result<TunHelperStatus> { return tun_admin_status(app.hooks()); };
  auto reading = blocking_step(app, std::move(read));
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(std::move(status).error());

  if (status->state != TunHelperState::Ready) {
    // The reported error supplies the base; its title, action and description are then replaced to
    // suit the helper's state, and the last error is redacted before it becomes visible as
    // details.
    CommandError error = report_command_error(AppError::platform(status->message));
    const TunRefusal refusal = tun_refusal(*status);
    error.user_message.title = std::string(refusal.title);
    error.user_message.action = std::string(refusal.action);
    error.user_message.description = status->message + std::string(kModeUnchangedSuffix);
    if (status->last_error) error.user_message.details = redact_app_log_text(*status->last_error);
    co_return std::unexpected(std::move(error));
  }

  auto checking = run_tun_preflight(app);
  auto checked = co_await std::move(checking);
  if (!checked) {
    // Already a CommandError, so it is not reported a second time; the preflight's own description
    // stays, with the note that the mode is unchanged added after it.
    CommandError error = std::move(checked).error();
    error.user_message.title = std::string(kTunPreflightTitle);
    error.user_message.description += kModeUnchangedSuffix;
    co_return std::unexpected(std::move(error));
  }
  co_return StepOutcome{};
}

asio::awaitable<StepOutcome> start_core_step(Application& app) {
  auto launching = launch_active_profile(app);
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched).error());
  const RuntimeStatus status = core::build_runtime_status(app.core_runtime(), app.core_services());
  // A launch that returned without error is not enough: the status is built anew, and any phase
  // but Running fails the step.
  if (status.phase != CoreRunState::Running) {
    co_return reported(AppError::runtime(std::string(kCoreNotRunningAfterStartText)));
  }
  co_return StepOutcome{};
}

}  // namespace

asio::awaitable<ModeOutcome> apply_network_mode(Application& app, NetworkMode mode) {
  auto load = [&app]() -> Result<AppSettings> {
    const auto data_dir = TRY(app.data_folder());
    return app.load_settings(data_dir);
  };
  auto loading = blocking_step(app, std::move(load));
  auto settings = co_await std::move(loading);
  if (!settings) co_return std::unexpected(std::move(settings).error());

  // Decides between the live switch and the stored change; it is asked after the load, so settings
  // that cannot be read fail both ways.
  if (core::core_run_identity(app.core_runtime())) {
    // Either side being TUN refuses the change while the core runs: leaving TUN for the system
    // proxy is a conflict just as entering it is, and the core must be stopped first.
    if (settings->network_mode == NetworkMode::Tun || mode == NetworkMode::Tun) {
      co_return reported(AppError::conflict(std::string(kStopBeforeTunSwitchText)));
    }
    auto switching = switch_running_core(app, mode, std::move(*settings));
    co_return co_await std::move(switching);
  }

  core::restart_connection_feedback(app.connection_feedback());
  auto storing = blocking_step(app, [&app, mode] { return store_mode_while_stopped(app, mode); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return public_settings_from_app_settings(*stored);
}

// Runs one step and reduces its result to success or a CommandError; the settings that a mode
// change returns are dropped here.
asio::awaitable<StepOutcome> run_network_step(Application& app, NetworkStep step) {
  switch (step.kind) {
    case NetworkStep::Kind::SetMode: {
      auto applying = apply_network_mode(app, step.mode);
      auto applied = co_await std::move(applying);
      if (!applied) co_return std::unexpected(std::move(applied).error());
      co_return StepOutcome{};
    }
    case NetworkStep::Kind::CheckTun: {
      auto checking = check_tun(app);
      co_return co_await std::move(checking);
    }
    case NetworkStep::Kind::StopCore: {
      auto stopping = stop_core_on_blocking_pool(app, false);
      auto stopped = co_await std::move(stopping);
      if (!stopped) co_return std::unexpected(std::move(stopped).error());
      co_return StepOutcome{};
    }
    case NetworkStep::Kind::StartCore: {
      auto starting = start_core_step(app);
      co_return co_await std::move(starting);
    }
  }
  // Every case above returns, so this is reached only by a kind outside the enumerators, which
  // counts as done.
  co_return StepOutcome{};
}

}  // namespace brimvale::app
