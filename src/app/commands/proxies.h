#pragma once
// Commands of the node views: the core's proxy list as the page reads it, and choosing or clearing a
// group's node. Also the wiring of node selection to this application's objects, for every caller of
// the OpenAI failover group's synchronisation.

#include <asio/awaitable.hpp>

#include "app/command.h"
#include "nodes/selection_services.h"

namespace brimvale::app {

class Application;

// Node selection's neighbours, wired to the application, with AI routing's cost analysis (kept
// between calls for the same revision and preferences) and its stability manager.
[[nodiscard]] nodes::SelectionServices selection_services(Application& app);

}  // namespace brimvale::app

namespace brimvale::app::commands {

// The core's proxy list with the context keys and, in AI mode, the cost, metadata and failover keys.
[[nodiscard]] asio::awaitable<CommandReply> get_proxies(CommandCall call);
// `group`, `proxy`, `profileId`, `revisionId`, `modeRevision`: the group's node.
[[nodiscard]] asio::awaitable<CommandReply> select_proxy(CommandCall call);
// `group`, `profileId`, `revisionId`, `modeRevision`: the group back to its automatic selection.
[[nodiscard]] asio::awaitable<CommandReply> clear_proxy_selection(CommandCall call);

}  // namespace brimvale::app::commands
