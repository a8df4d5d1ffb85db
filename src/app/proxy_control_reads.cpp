/*
 * Collects the values a proxy decision rests on, and later checks whether the ones relied on still
 * hold. A caller reads the inputs, reduces them through expectation_of to the fields that must
 * stay the same, does its slower work, and then hands that expectation to the recheck, which loads
 * everything again. The two coroutines at the end wrap these plain reads in closures and pass them
 * through the application's read guard.
 */
#include "app/proxy_control_reads.h"

#include "app/guarded_read.h"
#include "storage/settings_store.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {

std::optional<core::CoreRunIdentity> run_identity_of(const RuntimeStatus& status) {
  // Both parts are required because the system can reuse a process id after an exit; the start
  // time tells two such runs apart.
  if (!status.pid || !status.started_at) return std::nullopt;
  return core::CoreRunIdentity{.pid = *status.pid, .started_at = *status.started_at};
}

bool runtime_identity_eq(const std::optional<core::CoreRunIdentity>& a, const std::optional<core::CoreRunIdentity>& b) {
  // Two empty identities are equal, so a core that had no run at either reading counts as
  // unchanged, while one empty and one set differ.
  return a == b;
}

ProxyControlExpectation expectation_of(const ProxyControlInputs& inputs) {
  return ProxyControlExpectation{
      .controller_secret = inputs.settings.controller_secret,
      .run_identity = run_identity_of(inputs.runtime),
      .active_profile_id = inputs.active_profile_id,
      .active_revision_id = inputs.active_revision_id,
      .mixed_port = inputs.settings.mixed_port,
      .controller_port = inputs.settings.controller_port,
      .desired_running = inputs.desired_running,
      .network_mode = inputs.settings.network_mode,
      .resume_phase = inputs.resume_phase,
  };
}

Result<ProxyControlInputs> read_proxy_control_inputs(Application& app, const SystemProxyActiveRead& system_proxy) {
  const auto data_dir = TRY(app.data_folder());
  const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  AppSettings settings = TRY(app.load_settings(data_dir));
  ProxyControlInputs inputs;
  inputs.settings = std::move(settings);
  inputs.runtime = core::build_runtime_status(app.core_runtime(), app.core_services());
  inputs.active_profile_id = state.active_profile_id;
  inputs.active_revision_id = state.active_revision_id;
  inputs.desired_running = state.desired_running;
  inputs.resume_phase = app.session_resume().snapshot().phase;
  if (system_proxy) {
    // An error leaves the flag empty instead of false, so the snapshot can show ownership as
    // unconfirmed and not as closed.
    if (auto active = system_proxy()) inputs.system_proxy_active = *active;
  }
  // Sampled after the loads, so a lifecycle change that began while they ran is still noticed.
  inputs.lifecycle_open = lifecycle::lifecycle_state_word().open_sample().has_value();
  return inputs;
}

Result<bool> recheck_proxy_control_inputs(Application& app, const ProxyControlExpectation& expected) {
  const auto data_dir = TRY(app.data_folder());
  const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  const RuntimeStatus runtime = core::build_runtime_status(app.core_runtime(), app.core_services());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  // The system proxy flag and the lifecycle flag are not in the expectation, so a change in either
  // alone does not make the result false.
  const bool stored_match = settings.network_mode == expected.network_mode &&
                            settings.mixed_port == expected.mixed_port &&
                            settings.controller_port == expected.controller_port &&
                            settings.controller_secret == expected.controller_secret &&
                            state.active_profile_id == expected.active_profile_id &&
                            state.active_revision_id == expected.active_revision_id &&
                            state.desired_running == expected.desired_running;
  if (!stored_match) return false;
  if (app.session_resume().snapshot().phase != expected.resume_phase) return false;
  // The run is compared and not its phase: a core restarted between the readings is running both
  // times, yet its new start time gives false.
  return runtime_identity_eq(run_identity_of(runtime), expected.run_identity);
}

asio::awaitable<ReadOutcome<ProxyControlInputs>> guarded_proxy_control_inputs(Application& app,
                                                                             SystemProxyActiveRead system_proxy) {
  // The closure owns the callback but only refers to the application, which must therefore outlive
  // the guarded read.
  auto read = [&app, system_proxy = std::move(system_proxy)] { return read_proxy_control_inputs(app, system_proxy); };
  auto guarded = guarded_read(app.read_guard(), &report_read_failure, std::move(read));
  co_return co_await std::move(guarded);
}

asio::awaitable<ReadOutcome<bool>> guarded_proxy_control_recheck(Application& app, ProxyControlExpectation expected) {
  auto read = [&app, expected = std::move(expected)] { return recheck_proxy_control_inputs(app, expected); };
  auto guarded = guarded_read(app.read_guard(), &report_read_failure, std::move(read));
  co_return co_await std::move(guarded);
}

}  // namespace brimvale::app
