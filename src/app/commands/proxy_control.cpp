/*
 * Runs the proxy control commands: actions and snapshots are passed on to their own modules, while
 * the two mode changes first take a lease. A routing mode change has a stored part, run as a
 * blocking step, and a live part that follows only for the active profile of a running core. The
 * stored part hands over the previous mode so that the live part can put it back if the core
 * refuses the switch.
 */
#include "app/commands/proxy_control.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/application.h"
#include "app/arguments.h"
#include "app/commands/controller.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/network_mode.h"
#include "app/proxy_control_action.h"
#include "app/proxy_control_snapshot.h"
#include "core/mihomo_api.h"
#include "profiles/profile_service.h"
#include "records/network.h"
#include "records/profile.h"
#include "storage/settings_store.h"

namespace brimvale::app::commands {

namespace {

inline constexpr std::string_view kRoutingModeStepFaultText = "路由模式保存步骤异常结束";

// What the stored part of a routing-mode change left for the live part.
struct StoredRoutingMode {
  ProfileDetails details;
  // Used only when the core refuses the switch: it is the value then written back.
  RoutingMode previous = RoutingMode::Rule;
  bool active = false;  // the profile is the active one
};

// The checks come first: a fixed outbound or AI mode in the settings is refused before a node test
// is ended or the profile is written. The caller holds the configuration lease, because this
// reads, writes and reads again.
Result<StoredRoutingMode> store_routing_mode(Application& app, const Uuid& profile_id, RoutingMode mode) {
  const auto data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  if (settings.manual_outbound) return fail(AppError::conflict(std::string(kLegacyFixedOutboundText)));
  if (settings.proxy_mode == ProxyMode::Ai) return fail(AppError::conflict(std::string(kAiProxyActiveText)));
  const ProfileRecord record = TRY(app.profile_store().load_profile_record(data_dir, profile_id));
  // A node test of the active profile measures under the mode it started with: it ends here.
  const PersistentAppState before = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  if (before.active_profile_id == profile_id) app.node_tests().invalidate();
  StoredRoutingMode stored;
  // Taken from the record loaded before the save, since the save replaces the old mode in the
  // stored profile.
  stored.previous = record.routing_mode;
  stored.details = TRY(profiles::save_profile_routing_mode(app.profile_services(), profile_id, mode));
  // Read again after the save, so `active` reflects the state at the end of this step and not the
  // earlier copy.
  const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  stored.active = state.active_profile_id == profile_id;
  return stored;
}

}  // namespace

asio::awaitable<CommandReply> proxy_control_action(CommandCall call) {
  auto [request] = CO_TRY_ARGS(read_args<Request>(call, "request"));
  Application& app = *call.context.app;
  // Stays empty only when the action throws; a refusal fills it with an error. Keeping the two
  // apart lets a throw become a runtime error with the exception's text, while a refusal is
  // answered with the action's own error.
  std::optional<ActionOutcome> outcome;
  std::string fault;
  try {
    auto running = run_proxy_control_action(app, std::move(request));
    outcome.emplace(co_await std::move(running));
  } catch (const std::exception& error) {
    fault = error.what();
  }
  if (!outcome) co_return reported_error_reply(AppError::runtime(std::move(fault)));
  if (!*outcome) co_return command_error_reply(outcome->error());
  co_return to_json_value(**outcome);
}

asio::awaitable<CommandReply> proxy_control_status(CommandCall call) {
  auto publishing = publish_proxy_control_snapshot(*call.context.app);
  co_return to_json_value(co_await std::move(publishing));
}

asio::awaitable<CommandReply> set_network_mode(CommandCall call) {
  auto [mode] = CO_TRY_ARGS(read_args<NetworkMode>(call, "mode"));
  Application& app = *call.context.app;
  auto guarding = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(), app.resume_outlets(),
                                         app.manual_lock_retry());
  // The lease stays in this frame until the reply is made, so the mode is applied while it is
  // held.
  auto lease = co_await std::move(guarding);
  if (!lease) co_return reported_error_reply(std::move(lease).error());
  auto applying = apply_network_mode(app, mode);
  auto applied = co_await std::move(applying);
  if (!applied) co_return command_error_reply(applied.error());
  co_return to_json_value(*applied);
}

asio::awaitable<CommandReply> set_profile_routing_mode(CommandCall call) {
  auto [profile_id, mode] = CO_TRY_ARGS((read_args<Uuid, RoutingMode>(call, "profileId", "mode")));
  Application& app = *call.context.app;
  // Held to the end, the restore of the previous mode included: no other writer of the profile's
  // record (a transaction putting its own copy back, for one) can come between. A click while the page
  // reads the node list waits that read out.
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return reported_error_reply(std::move(lease).error());

  auto store = [&app, profile_id, mode] { return store_routing_mode(app, profile_id, mode); };
  auto storing = app.runtime().run_blocking(std::move(store));
  auto stored = co_await std::move(storing);
  // There are two layers: the outer result fails when the blocking step gave no result, and the
  // inner one carries the refusal or storage error from store_routing_mode.
  if (!stored) co_return reported_error_reply(AppError::runtime(std::string(kRoutingModeStepFaultText)));
  if (!*stored) co_return reported_error_reply(std::move(*stored).error());

  const bool running = core::build_runtime_status(app.core_runtime(), app.core_services()).phase == CoreRunState::Running;
  // If either is false, the stored change is the whole job and the core is not contacted.
  if ((*stored)->active && running) {
    auto making = controller_client_for_command(app);
    auto client = co_await std::move(making);
    if (!client) co_return command_error_reply(client.error());
    auto switching = core::set_core_routing_mode(*client, mode);
    auto switched = co_await std::move(switching);
    if (!switched) {
      auto put_back = [&app, profile_id, previous = (*stored)->previous] {
        (void)profiles::save_profile_routing_mode(app.profile_services(), profile_id, previous);
      };
      // The restore is awaited so that it ends before the lease is released. Its own result is
      // dropped, and the reply carries the core's reason for refusing the switch.
      auto restoring = app.runtime().run_blocking(std::move(put_back));
      (void)co_await std::move(restoring);
      co_return reported_error_reply(std::move(switched).error());
    }
  }
  co_return to_json_value((*stored)->details);
}

}  // namespace brimvale::app::commands
