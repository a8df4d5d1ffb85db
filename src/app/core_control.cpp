#include "app/core_control.h"

#include "app/error_reporting.h"
#include "proxy/system_proxy.h"
#include "records/events.h"
#include "storage/state_update.h"

namespace brimvale::app {

Result<RuntimeStatus> stop_core_gated(Application& app, const std::filesystem::path& data_dir) {
  platform::FileSystem& fs = app.platform().fs;
  bool intent_recorded = false;
  const auto keep_stopped = [&]() -> Result<void> {
    TRY(storage::update_persistent_state(fs, data_dir, [](PersistentAppState& state) { state.desired_running = false; }));
    intent_recorded = true;
    return {};
  };
  Result<void> restored = {};
  const auto restore = [&] {
    auto status = proxy::restore_system_proxy(app.system_proxy_host());
    if (!status) restored = fail(std::move(status).error());
  };
  auto stopped = core::stop_core_at_user_request(app.core_runtime(), app.core_services(), keep_stopped, restore);
  // A stop whose intent could not be stored stopped nothing, so the state must not claim anything of it.
  if (!intent_recorded) return stopped;
  const bool clean = restored.has_value() && stopped.has_value();
  auto marked = storage::update_persistent_state(fs, data_dir, [clean](PersistentAppState& state) { state.clean_shutdown = clean; });
  if (!marked) return fail(std::move(marked).error());
  if (!stopped) return stopped;
  if (!restored) return fail(std::move(restored).error());
  return stopped;
}

Result<RuntimeStatus> stop_core_and_notify(Application& app, bool notify) {
  const std::filesystem::path data_dir = TRY(app.data_folder());
  auto outcome = app.session_resume().run_gated([&] { return stop_core_gated(app, data_dir); });
  if (notify) app.shell().emit(events::kProxyStopFinished, nlohmann::ordered_json(outcome.has_value()));
  return outcome;
}

asio::awaitable<Result<RuntimeStatus>> run_manual_stop(Application& app) {
  auto guarded = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(),
                                        app.resume_outlets(), app.manual_lock_retry());
  auto lease = co_await std::move(guarded);
  if (!lease) {
    (void)report_command_error(lease.error());
    co_return fail(std::move(lease).error());
  }
  auto body = [&app] { return stop_core_and_notify(app, true); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto stopped = co_await std::move(blocking);
  if (!stopped) stopped.emplace(fail(AppError::runtime(std::string(kStopStepFaultText))));
  if (!*stopped) (void)report_command_error(stopped->error());
  co_return std::move(*stopped);
}

}  // namespace brimvale::app
