/*
 * Answers questions about profiles without changing them. The inspection works only on the text it
 * is given and replies at once. The stored-profile commands share one shape: a `read` lambda that
 * fetches the data or an error, and a `write` lambda that turns the data into JSON, both handed to
 * the guarded read together with the read guard and the failure reporter.
 */
#include "app/commands/profiles.h"

#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "config/config_inspection.h"
#include "profiles/profile_service.h"
#include "records/config_summary.h"
#include "records/profile.h"
#include "records/subscription_task.h"
#include "storage/settings_store.h"

namespace brimvale::app::commands {

// Takes the call by reference, which is sound because it is no coroutine and finishes before it
// returns.
CommandReply inspect_mihomo_yaml(const CommandCall& call) {
  auto [source] = TRY_ARGS(read_args<std::string>(call, "source"));
  auto summary = profiles::summarize_mihomo_config(source);
  // The inspection's failure is wrapped as a configuration error here, which sets it apart from an
  // error in the arguments.
  if (!summary) return command_error_reply(report_command_error(AppError::config(std::move(summary).error())));
  return to_json_value(*summary);
}

asio::awaitable<CommandReply> list_profiles(CommandCall call) {
  Application& app = *call.context.app;
  // All or nothing: if the folder or the store cannot be read, the lambda ends with that error and
  // never with a shortened list.
  auto read = [&app]() -> Result<std::vector<PublicProfileRecord>> {
    const auto data_dir = TRY(app.data_folder());
    std::vector<PublicProfileRecord> profiles;
    for (const ProfileRecord& record : TRY(app.profile_store().list_profile_records(data_dir))) {
      // Converted inside the read, so the full records never reach the code that writes the reply.
      profiles.push_back(public_profile_from_record(record));
    }
    return profiles;
  };
  auto write = [](const std::vector<PublicProfileRecord>& profiles) {
    IpcValue list = IpcValue::array();
    for (const PublicProfileRecord& profile : profiles) list.push_back(to_json_value(profile));
    return list;
  };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> list_subscriptions(CommandCall call) {
  Application& app = *call.context.app;
  // The lambda refers to `app` and does not copy it; the application must outlive the read.
  auto read = [&app] { return profiles::list_profiles_snapshot(app.profile_services()); };
  auto write = [](const std::vector<SubscriptionListEntry>& entries) {
    return to_json_value(std::span<const SubscriptionListEntry>(entries));
  };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> get_profile_details(CommandCall call) {
  auto [profile_id] = CO_TRY_ARGS(read_args<Uuid>(call, "profileId"));
  Application& app = *call.context.app;
  auto read = [&app, profile_id] { return profiles::load_profile_details(app.profile_services(), profile_id); };
  auto write = [](const ProfileDetails& details) { return to_json_value(details); };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> get_active_profile(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app]() -> Result<std::optional<ProfileDetails>> {
    const auto data_dir = TRY(app.data_folder());
    const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
    // No active profile is a success with an empty value, which `write` turns into null. An active
    // id whose details fail to load is still an error, so null cannot hide a broken profile.
    if (!state.active_profile_id) return std::nullopt;
    return TRY(profiles::load_profile_details(app.profile_services(), *state.active_profile_id));
  };
  auto write = [](const std::optional<ProfileDetails>& details) {
    // Both branches are spelled as IpcValue to give the conditional one common type.
    return details ? IpcValue(to_json_value(*details)) : IpcValue(nullptr);
  };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

}  // namespace brimvale::app::commands
