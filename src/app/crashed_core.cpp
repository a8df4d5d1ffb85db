/*
 * Waits until a core run whose output has closed is reported as ended, and gives the system proxy
 * back if it crashed. The waiting holds no gate; only the restore does, and it judges the run a
 * second time there, because a start or stop may have come in between.
 */
#include "app/crashed_core.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

#include <fmt/format.h>

#include "app/subsystem_hooks.h"
#include "core/core_end.h"
#include "records/command_error.h"
#include "storage/app_log.h"

namespace brimvale::app {
namespace {

bool still_crashed(Application& app, const core::CoreRunIdentity& run) {
  return core::core_run_end(app.core_runtime(), app.core_services(), run) == core::CoreRunEnd::Crashed;
}

// Under the gate, so no start or stop runs beside it.
Result<void> give_back_proxy_if_still_crashed(Application& app, const core::CoreRunIdentity& run) {
  // A run that was replaced or stopped meanwhile is no failure: the answer is an empty success and
  // nothing is logged.
  if (!still_crashed(app, run)) return {};
  const std::filesystem::path data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  if (settings.network_mode != NetworkMode::SystemProxy) return {};
  if (auto restored = restore_system_proxy(app.hooks()); !restored) {
    storage::append_app_log(storage::AppLogLevel::Error, storage::AppLogSource::Runtime,
                            fmt::format(fmt::runtime(kCrashedCoreProxyNotRestoredTemplate), error_display_text(restored.error())));
    return restored;
  }
  storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::Runtime, kCrashedCoreProxyRestoredText);
  return {};
}

}  // namespace

asio::awaitable<void> give_back_proxy_of_crashed_core(Application& app, core::CoreRunIdentity run) {
  // The streams close as the core goes; the report of its exit follows at once.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int check = 0;; ++check) {
    const core::CoreRunEnd end = core::core_run_end(app.core_runtime(), app.core_services(), run);
    if (end == core::CoreRunEnd::Superseded) co_return;
    if (end == core::CoreRunEnd::Crashed) break;
    // The checks count from 0 to 250, so the run is looked at 251 times with 250 pauses of 20 ms
    // between, about 5 seconds, before giving up with the proxy untouched.
    if (check == kCoreEndChecks) co_return;
    pause.expires_after(kCoreEndStep);
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto body = [&app, run] {
    (void)app.session_resume().run_gated([&] { return give_back_proxy_if_still_crashed(app, run); });
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  (void)co_await std::move(blocking);
}

}  // namespace brimvale::app
