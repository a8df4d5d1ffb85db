/*
 * Runs the elevation read and the TUN preflight on the blocking pool and turns their failures into
 * reported command errors. The preflight goes from the elevation status to the configuration built
 * for TUN and then to the core's own test of it, stopping at the first failure.
 */
#include "app/tun_mode.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/application.h"
#include "app/error_reporting.h"
#include "config/effective.h"
#include "core/config_test.h"
#include "storage/app_log.h"
#include "tun/admin_status.h"

namespace brimvale::app {

namespace {

void log_runtime(storage::AppLogLevel level, std::string_view text) {
  storage::append_app_log(level, storage::AppLogSource::Runtime, text);
}

// The preflight's steps; `stage` names the one running when it fails.
Result<void> preflight_steps(Application& app, std::string_view& stage) {
  // Set before each step begins, because a TRY returns at once and the caller logs whatever name
  // stands here.
  stage = "权限服务";
  const TunHelperStatus status = tun_admin_status(app.hooks());
  log_runtime(storage::AppLogLevel::Info, fmt::format("TUN 权限状态：{}", tun::tun_helper_state_log_name(status.state)));
  // With the TUN hook unset the state is Unsupported, so the preflight stops here with that status
  // message.
  if (status.state != TunHelperState::Ready) return fail(AppError::platform(status.message));

  stage = "读取配置";
  const auto data_dir = TRY(app.data_folder());
  AppSettings settings = TRY(app.load_settings(data_dir));
  // Only the copy runs in TUN mode: the stored mode stays as it is.
  settings.network_mode = NetworkMode::Tun;
  const profiles::EffectiveConfig effective = TRY(profiles::build_active_effective_config(app.profile_services(), settings));

  stage = "核心配置校验";
  TRY(core::validate_config_with_core(app.core_services(), effective.text));
  return {};
}

}  // namespace

asio::awaitable<std::expected<TunHelperStatus, CommandError>> read_tun_helper_status(Application& app) {
  auto body = [&app] { return tun_admin_status(app.hooks()); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto read = co_await std::move(blocking);
  // Only a read that could not be joined comes here; Unsupported is an ordinary answer and is
  // returned as a status.
  if (!read) co_return std::unexpected(report_command_error(AppError::platform(std::string(kTunStatusFaultText))));
  co_return std::move(*read);
}

asio::awaitable<std::expected<void, CommandError>> run_tun_preflight(Application& app) {
  auto body = [&app]() -> Result<void> {
    log_runtime(storage::AppLogLevel::Info, kTunPreflightStartLine);
    std::string_view stage;
    auto passed = preflight_steps(app, stage);
    if (!passed) {
      // The log line gets the stage and the error's code word; the error itself travels on to be
      // reported.
      log_runtime(storage::AppLogLevel::Error,
                  fmt::format("TUN 预检未通过：阶段={}；代码={}", stage, error_code_word(error_code_of(passed.error()))));
      return passed;
    }
    log_runtime(storage::AppLogLevel::Info, kTunPreflightPassedLine);
    return {};
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto done = co_await std::move(blocking);
  // The outer result tells whether the body ended normally, the inner one below whether the steps
  // passed.
  if (!done) co_return std::unexpected(report_command_error(AppError::runtime(std::string(kTunPreflightFaultText))));
  if (!*done) co_return std::unexpected(report_command_error(std::move(*done).error()));
  co_return std::expected<void, CommandError>{};
}

}  // namespace brimvale::app
