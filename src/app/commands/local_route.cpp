/*
 * Turns five calls from the page into calls on the local routing functions, each of which is given
 * the application's routing state and its host. Arguments are read before the application is
 * touched, so a malformed call ends without reaching the routing code. Most results pass through
 * one helper that makes either an error reply or the status as JSON. Nothing here judges the
 * `enabled`, `attach` or `confirmed` flags; they are passed on for the routing functions to accept
 * or refuse.
 */
#include "app/commands/local_route.h"

#include <cstdint>
#include <string>

#include "ai/local_routing.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "records/command_error.h"
#include "records/local_route.h"

namespace brimvale::app::commands {
namespace {

CommandReply answer(Result<local_route::LocalRouteStatus> status) {
  if (!status) return command_error_reply(to_command_error(std::move(status).error()));
  return to_json_value(*status);
}

}  // namespace

CommandReply local_route_status(const CommandCall& call) {
  Application& app = *call.context.app;
  return answer(ai::build_local_route_status(app.local_routing(), app.local_route_host()));
}

CommandReply legacy_route_status(const CommandCall& call) {
  Application& app = *call.context.app;
  auto status = ai::legacy_route_status(app.local_routing(), app.local_route_host());
  if (!status) return command_error_reply(to_command_error(std::move(status).error()));
  // Two levels are unwrapped here: the outer result tells failure from success, the inner one
  // tells whether there is a status. An absent status is a success, so it becomes null and not an
  // error reply.
  if (!*status) return IpcValue(nullptr);
  return to_json_value(**status);
}

CommandReply save_local_route(const CommandCall& call) {
  auto [settings, expected_revision] =
      TRY_ARGS((read_args<local_route::RouteSettings, std::uint64_t>(call, "settings", "expectedRevision")));
  Application& app = *call.context.app;
  return answer(ai::save_local_route(app.local_routing(), app.local_route_host(), std::move(settings),
                                     expected_revision));
}

CommandReply set_local_route_enabled(const CommandCall& call) {
  auto [enabled, expected_revision, confirmed] = TRY_ARGS(
      (read_args<bool, std::uint64_t, bool>(call, "enabled", "expectedRevision", "confirmed")));
  Application& app = *call.context.app;
  return answer(
      ai::set_local_route_enabled(app.local_routing(), app.local_route_host(), enabled, expected_revision, confirmed));
}

CommandReply set_codex_route(const CommandCall& call) {
  auto [attach, expected_config_revision, confirmed] = TRY_ARGS(
      (read_args<bool, std::string, bool>(call, "attach", "expectedConfigRevision", "confirmed")));
  Application& app = *call.context.app;
  return answer(ai::set_codex_route(app.local_routing(), app.local_route_host(), attach, expected_config_revision,
                                    confirmed));
}

}  // namespace brimvale::app::commands
