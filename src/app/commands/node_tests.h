#pragma once
// Commands of the node tests: starting or joining a latency test or an AI health check, reading the
// current run and stopping it.

#include <asio/awaitable.hpp>

#include "app/command.h"
#include "nodes/node_test.h"

namespace brimvale::app {

class Application;

// Where the scope of a run is read from, wired to `app`, which must outlive it.
[[nodiscard]] nodes::NodeTestScopeSources node_test_scope_sources(Application& app);

}  // namespace brimvale::app

namespace brimvale::app::commands {

// `profileId`, `revisionId`, `modeRevision`: a latency test of every real node, or the run already
// working for the same scope.
[[nodiscard]] asio::awaitable<CommandReply> start_node_test(CommandCall call);
// The same three arguments: a health check of the OpenAI failover group's members.
[[nodiscard]] asio::awaitable<CommandReply> start_ai_health_check(CommandCall call);
// The current run (its scope checked first) or null, under the read guard.
[[nodiscard]] asio::awaitable<CommandReply> node_test_status(CommandCall call);
// `taskId`: stops the current run when it is that one.
[[nodiscard]] CommandReply cancel_node_test(const CommandCall& call);

}  // namespace brimvale::app::commands
