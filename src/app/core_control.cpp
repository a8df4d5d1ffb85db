/*
 * Carries out starts and stops of the core together with the marks in the stored state and the
 * system proxy. The steps named as gated by the session-resume manager are kept from interleaving
 * with the undo of a resumption. A manual stop runs from the coroutine, which takes the lease, to
 * the blocking pool, where the folder is resolved, the gate entered and the stop done.
 * `desired_running` records what the user wants, `clean_shutdown` how the last run ended.
 */
#include "app/core_control.h"

#include "app/error_reporting.h"
#include "proxy/system_proxy.h"
#include "records/events.h"
#include "storage/state_update.h"

namespace brimvale::app {

Result<RuntimeStatus> stop_core_gated(Application& app, const std::filesystem::path& data_dir) {
  platform::FileSystem& fs = app.platform().fs;
  bool intent_recorded = false;
  Result<void> restored = {};
  // The system proxy goes back once the intent is stored, before the core that served it stops.
  const auto keep_stopped = [&]() -> Result<void> {
    // A failed write leaves through TRY before the flag is set, which is how the code after the
    // stop knows that the intent was not stored.
    TRY(storage::update_persistent_state(fs, data_dir, [](PersistentAppState& state) { state.desired_running = false; }));
    intent_recorded = true;
    // The outcome is kept aside and not returned, so a proxy that could not be restored does not
    // prevent the core from stopping.
    restored = restore_system_proxy(app.hooks());
    return {};
  };
  auto stopped = core::stop_core_at_user_request(app.core_runtime(), app.core_services(), keep_stopped);
  // A stop whose intent could not be stored stopped nothing, so the state must not claim anything of it.
  if (!intent_recorded) return stopped;
  // Both halves must succeed. If the core stops but the proxy restore fails, `clean_shutdown` is
  // written as false and the restore's error is returned.
  const bool clean = restored.has_value() && stopped.has_value();
  auto marked = storage::update_persistent_state(fs, data_dir, [clean](PersistentAppState& state) { state.clean_shutdown = clean; });
  if (!marked) return fail(std::move(marked).error());
  if (!stopped) return stopped;
  if (!restored) return fail(std::move(restored).error());
  return stopped;
}

Result<RuntimeStatus> start_core_gated(Application& app, const std::filesystem::path& data_dir,
                                       const AppSettings& settings, std::string_view config_text,
                                       std::optional<std::uint64_t> resume_generation) {
  SessionResumeManager& manager = app.session_resume();
  return manager.run_gated([&]() -> Result<RuntimeStatus> {
    // Checked under the gate, which the pass's undo also takes: either this start ran before the
    // undo (which then stops it) or it sees that its pass was superseded.
    if (resume_generation && !manager.is_resume_current(*resume_generation)) {
      return fail(AppError::conflict(std::string(kManualControlText)));
    }
    // Written before the start, so that if the application dies while the core runs, the state
    // already says the shutdown was not clean. A refusal or failed start further down leaves the
    // mark at false.
    TRY(storage::update_persistent_state(app.platform().fs, data_dir,
                                         [](PersistentAppState& state) { state.clean_shutdown = false; }));
    if (settings.network_mode == NetworkMode::Tun) {
      const TunHelperStatus admin = tun_admin_status(app.hooks());
      if (admin.state != TunHelperState::Ready) return fail(AppError::platform(admin.message));
    }
    return core::start_core(app.core_runtime(), app.core_services(), config_text);
  });
}

// A separate step from the start, which does not touch `desired_running`; a caller that wants the
// core back after the next start must call this too.
Result<void> mark_core_desired_running_gated(Application& app, const std::filesystem::path& data_dir) {
  return app.session_resume().run_gated([&]() -> Result<void> {
    TRY(storage::update_persistent_state(app.platform().fs, data_dir,
                                         [](PersistentAppState& state) { state.desired_running = true; }));
    return {};
  });
}

void stop_core_for_resume(Application& app) {
  // The proxy is restored before the core stops, so the system is not left pointing at a core that
  // is gone.
  app.session_resume().run_gated_unconditionally([&app] {
    (void)restore_system_proxy(app.hooks());
    (void)core::stop_core_process(app.core_runtime(), app.core_services());
  });
}

Result<RuntimeStatus> stop_core_and_notify(Application& app, bool notify) {
  const std::filesystem::path data_dir = TRY(app.data_folder());
  // `stop_core_gated` does not take the gate itself, so it has to be entered here. The event below
  // is sent once the gate call has returned, and a gate refusal is sent as false too.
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
  // When the blocking step ended without a result, an error is put in its place, so that the
  // dereferences below are valid on every path.
  if (!stopped) stopped.emplace(fail(AppError::runtime(std::string(kStopStepFaultText))));
  if (!*stopped) (void)report_command_error(stopped->error());
  co_return std::move(*stopped);
}

}  // namespace brimvale::app
