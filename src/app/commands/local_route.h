#pragma once
// The local route's five commands: its status, the status kept only while something is left to
// restore, saving its settings, turning it off and giving back an earlier Codex attachment. All of
// them answer synchronously and write no log line; the access token is in none of their answers.

#include "app/command.h"

namespace brimvale::app::commands {

// No arguments: the route's status.
[[nodiscard]] CommandReply local_route_status(const CommandCall& call);
// No arguments: the status while a Codex lease exists or the route is on, else null.
[[nodiscard]] CommandReply legacy_route_status(const CommandCall& call);
// `settings`, `expectedRevision`.
[[nodiscard]] CommandReply save_local_route(const CommandCall& call);
// `enabled`, `expectedRevision`, `confirmed`: only turning it off is accepted.
[[nodiscard]] CommandReply set_local_route_enabled(const CommandCall& call);
// `attach`, `expectedConfigRevision`, `confirmed`: only the restore is accepted.
[[nodiscard]] CommandReply set_codex_route(const CommandCall& call);

}  // namespace brimvale::app::commands
