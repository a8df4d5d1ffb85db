#pragma once
// The three commands of the page's domain-route panel. All answer with the same status record, so
// the panel always redraws from one shape; none writes the "操作失败" line itself.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// No arguments: the status with its live checks. Takes no lock.
[[nodiscard]] asio::awaitable<CommandReply> domain_route_status(CommandCall call);
// `policy` (the editor's selection), `expectedRevision`: stores it as the draft without touching
// traffic, under the configuration-change lock waited for at most 2 s; one event line per call.
[[nodiscard]] asio::awaitable<CommandReply> save_domain_route(CommandCall call);
// `enabled`, `expectedRevision`, `profileId`, `profileRevision` (both optional), `confirmed`: the
// routing apply, run as a task of its own and awaited.
[[nodiscard]] asio::awaitable<CommandReply> apply_domain_route(CommandCall call);

}  // namespace brimvale::app::commands
