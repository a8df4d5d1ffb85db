#include "app/commands/profile_delete.h"

#include <optional>
#include <string>
#include <utility>

#include "ai/policy_task.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/core_control.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/session_resume.h"
#include "core/connection_feedback.h"
#include "storage/settings_store.h"

namespace brimvale::app {
namespace {

Result<bool> names_active_profile(Application& app, const std::filesystem::path& data_dir, const Uuid& profile_id) {
  const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  return state.active_profile_id == profile_id;
}

// The configuration-change lock for the whole deletion. Deleting the profile in use is the user
// taking over from session resumption, which may have to let go of the lock first; any other
// deletion waits out a brief hold of it (a start's background step) and gives way to a longer one.
asio::awaitable<Result<ConfigurationMutationLease>> take_configuration_lock(Application& app, bool active) {
  if (!active) {
    auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
    co_return co_await std::move(acquiring);
  }
  auto taking = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(), app.resume_outlets(),
                                       app.manual_lock_retry());
  co_return co_await std::move(taking);
}

// The tray's stop, with its "proxy-stop-finished"; the core is stopped even when it no longer runs,
// since the stop also records that it should not run.
asio::awaitable<Result<void>> stop_core_for_deletion(Application& app) {
  (void)app.session_resume().take_manual_control();
  publish_session_resume_status(app.session_resume(), app.resume_outlets());
  auto body = [&app] { return stop_core_and_notify(app, true); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto stopped = co_await std::move(blocking);
  if (!stopped) co_return fail(AppError::runtime(std::string(kStopStepFaultText)));
  if (!*stopped) co_return fail(std::move(*stopped).error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_deletion(Application& app, Uuid profile_id) {
  const auto data_dir = CO_TRY(app.data_folder());
  const bool active_at_start = CO_TRY(names_active_profile(app, data_dir, profile_id));
  auto locking = take_configuration_lock(app, active_at_start);
  Result<ConfigurationMutationLease> lease = co_await std::move(locking);
  if (!lease) co_return fail(std::move(lease).error());

  // A profile that does not exist stops the command before the core is touched.
  CO_TRY(app.profile_store().check_profile_present(data_dir, profile_id));
  // A generation for this profile is asked to stop: its commit would find the profile gone.
  const OpenAiPolicyTask generation = CO_TRY(app.policy_tasks().snapshot());
  if (generation.running && generation.profile_id == profile_id) CO_TRY(app.policy_tasks().request_cancel());
  const bool active = CO_TRY(names_active_profile(app, data_dir, profile_id));
  if (active) {
    auto stopping = stop_core_for_deletion(app);
    Result<void> stopped = co_await std::move(stopping);
    if (!stopped) co_return stopped;
  }

  auto body = [&app, data_dir, profile_id] { return delete_profile_gated(app, data_dir, profile_id); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto deleted = co_await std::move(blocking);
  // A deletion that ended without a result threw inside the gate, which is damaged from then on.
  if (!deleted) co_return fail(AppError::runtime(std::string(kGateDamagedText)));
  if (!*deleted) co_return std::move(*deleted);

  // The connection the feedback reported on is gone with the profile it rested on.
  if (active) core::restart_connection_feedback(app.connection_feedback());
  sync_stability_with_profile(app);
  co_return Result<void>{};
}

}  // namespace

Result<void> delete_profile_gated(Application& app, const std::filesystem::path& data_dir, const Uuid& profile_id) {
  return app.session_resume().run_gated(
      [&] { return app.profile_deletions().run_profile_deletion(data_dir, profile_id); });
}

}  // namespace brimvale::app

namespace brimvale::app::commands {

asio::awaitable<CommandReply> delete_profile(CommandCall call) {
  auto [profile_id, confirmed] = CO_TRY_ARGS((read_args<Uuid, bool>(call, "profileId", "confirmed")));
  if (!confirmed) co_return command_error_reply(report_command_error(AppError::invalid_input(std::string(kConfirmDeletionText))));
  auto deleting = run_deletion(*call.context.app, profile_id);
  Result<void> deleted = co_await std::move(deleting);
  if (!deleted) co_return command_error_reply(report_command_error(std::move(deleted).error()));
  co_return IpcValue(nullptr);
}

}  // namespace brimvale::app::commands
