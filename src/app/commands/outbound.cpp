/*
 * Switches the outbound mode on the user's request. The command checks the confirmation, then
 * awaits a helper that takes the configuration lease through the manual-operation guard and runs
 * the switch while holding it. Failures of the guard and of the switch come back as one Result and
 * are reported in the command alone.
 */
#include "app/commands/outbound.h"

#include <string>
#include <utility>

#include "ai/policy_task.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/profile_apply_services.h"
#include "app/session_resume.h"
#include "nodes/outbound_switch.h"
#include "records/manual_outbound.h"

namespace brimvale::app::commands {
namespace {

asio::awaitable<Result<ManualOutboundStatus>> switch_under_guard(Application& app, ProxyMode mode,
                                                                 Uuid expected_revision) {
  auto guarded = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(),
                                        app.resume_outlets(), app.manual_lock_retry());
  auto lease = co_await std::move(guarded);
  if (!lease) co_return fail(std::move(lease).error());
  // Held until the status is read.
  const ConfigurationMutationLease held = std::move(*lease);
  // The callbacks hold `app` by reference, so it must outlive the switch. A cancel request that
  // fails is dropped here, so the switch never learns of it.
  auto switching = nodes::switch_outbound_mode(
      nodes::OutboundSwitchServices{.staged = profile_apply_services(app).staged,
                                    .cancel_policy_generation = [&app] { (void)app.policy_tasks().request_cancel(); },
                                    .sync_stability = [&app] { sync_stability_with_profile(app); }},
      mode, expected_revision);
  co_return co_await std::move(switching);
}

}  // namespace

asio::awaitable<CommandReply> set_manual_outbound(CommandCall call) {
  auto [mode, expected_revision, confirmed] =
      CO_TRY_ARGS((read_args<ProxyMode, Uuid, bool>(call, "mode", "expectedRevision", "confirmed")));
  // Checked before the guard, so an unconfirmed call touches neither session resumption nor the
  // lock.
  if (!confirmed) {
    co_return command_error_reply(
        report_command_error(AppError::invalid_input(std::string(nodes::kConfirmSwitchText))));
  }
  auto switching = switch_under_guard(*call.context.app, mode, expected_revision);
  Result<ManualOutboundStatus> switched = co_await std::move(switching);
  if (!switched) co_return command_error_reply(report_command_error(std::move(switched).error()));
  co_return to_json_value(*switched);
}

}  // namespace brimvale::app::commands
