/*
 * Connects the update check to the application and guards the moment an update takes over. The
 * builder functions fill hosts with this application's settings, network and events, and the
 * background task runs its checks through them, one after another. The gate works on the shared
 * lifecycle word: enter_update_gate takes it for an update and returns a guard whose release hands
 * it back.
 */
#include "app/app_update_services.h"

#include <fmt/format.h>

#include "app/application.h"
#include "core/runtime.h"
#include "platform/platform_words.h"
#include "records/events.h"
#include "records/lifecycle.h"
#include "util/app_identity.h"
#include "util/lifecycle_word.h"
#include "util/task_runtime.h"

namespace brimvale::app {

namespace {

void emit_lifecycle(Shell& shell) {
  shell.emit(events::kAppLifecycle, to_json_value(app_lifecycle_status(lifecycle::lifecycle_state_word().load())));
}

// A data folder or settings that cannot be read count as switched off.
bool auto_check_enabled(Application& app) {
  const auto data_dir = app.data_folder();
  if (!data_dir) return false;
  const auto settings = app.load_settings(*data_dir);
  return settings && settings->auto_check_updates;
}

asio::awaitable<Result<update::SweepOutcome>> sweep_sources(Application& app, std::optional<std::string> local_proxy,
                                                            std::string task_id) {
  const update::ReleaseCheckHost host = release_check_host(app);
  auto sweep = update::sweep_release_sources(host, std::move(local_proxy), std::move(task_id));
  co_return co_await std::move(sweep);
}

asio::awaitable<void> app_update_task(Application& app) {
  const bool waited = co_await sleep_for(app.update_first_check());
  if (!waited) co_return;
  auto first = run_background_update_check(app, update::UpdateCheckTrigger::Startup);
  co_await std::move(first);
  while (true) {
    // The rest begins after the check before has ended, so checks of this task never overlap. The
    // phase is looked at after the rest, which keeps a closing application from starting another
    // check.
    const bool rested = co_await sleep_for(app.update_check_interval());
    if (!rested || lifecycle::phase_of(lifecycle::lifecycle_state_word().load()) == lifecycle::Phase::Closing)
      co_return;
    auto next = run_background_update_check(app, update::UpdateCheckTrigger::Scheduled);
    co_await std::move(next);
  }
}

}  // namespace

update::ReleaseCheckHost release_check_host(Application& app) {
  return update::ReleaseCheckHost{.runtime = app.runtime(),
                                  .network = app.release_network(),
                                  .target = std::string(platform::kTargetTriple),
                                  .installer_kind = std::string(platform::kInstallerKind)};
}

Result<std::optional<std::string>> local_update_proxy(Application& app) {
  const auto data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  // A core that is not running is a success without a proxy, not an error. When it runs, a
  // mixed_port of 7890 gives a proxy on the loopback address at port 7890.
  if (core::build_runtime_status(app.core_runtime(), app.core_services()).state != "running")
    return std::optional<std::string>();
  return std::optional(fmt::format("http://127.0.0.1:{}", settings.mixed_port));
}

// The callbacks hold app by reference and ask it for its settings when called, so app must outlive
// the host.
update::UpdateCheckHost update_check_host(Application& app) {
  return update::UpdateCheckHost{
      .lifecycle_word = [] { return lifecycle::lifecycle_state_word().load(); },
      .auto_check_enabled = [&app] { return auto_check_enabled(app); },
      .local_proxy = [&app] { return local_update_proxy(app); },
      .notify_changed = [&app] { app.shell().emit(events::kAppUpdateChanged, nullptr); },
      .sweep = [&app](std::optional<std::string> local_proxy,
                      std::string task_id) { return sweep_sources(app, std::move(local_proxy), std::move(task_id)); },
      .running_version = std::string(kAppVersion),
  };
}

asio::awaitable<void> run_background_update_check(Application& app, update::UpdateCheckTrigger trigger) {
  const update::UpdateCheckHost host = update_check_host(app);
  auto check = update::run_update_check(app.app_update(), host, trigger);
  (void)co_await std::move(check);
  app.shell().emit(events::kAppUpdateChanged, nullptr);
}

void spawn_app_update_task(Application& app) { app.runtime().spawn(app_update_task(app)); }

void UpdateGateGuard::release() {
  // Clearing the pointer first makes a second call do nothing, so the phase is given back once.
  Shell* shell = std::exchange(shell_, nullptr);
  if (shell == nullptr) return;
  // A shutdown begun meanwhile keeps its phase; the preparing bit stays either way.
  (void)lifecycle::lifecycle_state_word().apply(lifecycle::Transition::ReturnFromUpdate);
  emit_lifecycle(*shell);
}

Result<UpdateGateGuard> enter_update_gate(Shell& shell) {
  lifecycle::LifecycleWord& word = lifecycle::lifecycle_state_word();
  const auto observed = word.open_sample();
  if (!observed) return fail(AppError::io(std::string(kGateNotOpenText)));
  // Takes the word on the strength of the sample above; a change in between is refused with a text
  // of its own. The guard is made afterwards, so a refused attempt has nothing to give back.
  if (word.take_for_update(*observed) != lifecycle::UpdateTake::Taken)
    return fail(AppError::io(std::string(kGateChangedText)));
  UpdateGateGuard guard(shell);
  emit_lifecycle(shell);
  return guard;
}

}  // namespace brimvale::app
