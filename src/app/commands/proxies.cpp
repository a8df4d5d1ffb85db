/*
 * Hands proxy list reads and node choices to the nodes layer, each with a services bundle built
 * from the application for that one call. Choosing and clearing share one path: both pack their
 * arguments into the same request, and an empty node is what sets a clear apart. Failures from
 * that layer leave through reported_error_reply, and results go back as JSON values.
 */
#include "app/commands/proxies.h"

#include <optional>
#include <string>
#include <utility>

#include "ai/openai_cost.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "nodes/group_selection.h"
#include "nodes/proxy_list.h"

namespace brimvale::app {

// The lambdas hold references and ask for the run identity, the data folder and the settings at
// each call, so they give the values of that moment and not those from when the bundle was built.
// The bundle must therefore not outlive `app`.
nodes::SelectionServices selection_services(Application& app) {
  core::MihomoRuntime& runtime = app.core_runtime();
  nodes::SelectionServices services{
      .fs = app.platform().fs,
      .store = app.profile_store(),
      .tasks = app.runtime(),
      .mutation_guard = app.configuration_mutation_guard(),
      .current_run = [&runtime] { return core::core_run_identity(runtime); },
      .data_folder = [&app] { return app.data_folder(); },
      .load_settings = [&app](const std::filesystem::path& data_dir) { return app.load_settings(data_dir); },
      .stability = &app.stability(),
  };
  ai::use_node_cost_cache(services, app.node_costs());
  return services;
}

}  // namespace brimvale::app

namespace brimvale::app::commands {
namespace {

asio::awaitable<CommandReply> select_or_clear(Application& app, nodes::GroupNodeRequest request) {
  auto running = nodes::select_or_clear_group_node(selection_services(app), std::move(request));
  auto result = co_await std::move(running);
  if (!result) co_return reported_error_reply(std::move(result).error());
  co_return to_json_value(*result);
}

}  // namespace

asio::awaitable<CommandReply> get_proxies(CommandCall call) {
  auto reading = nodes::read_proxy_list(selection_services(*call.context.app));
  auto answer = co_await std::move(reading);
  if (!answer) co_return reported_error_reply(std::move(answer).error());
  // The page receives the keys in the order the answer holds them, ascending at every level.
  co_return std::move(*answer);
}

asio::awaitable<CommandReply> select_proxy(CommandCall call) {
  // The extra parentheses keep the commas of the template argument list from splitting the macro's
  // argument; a read with a single type does without them.
  auto [group, proxy, profile_id, revision_id, mode_revision] = CO_TRY_ARGS(
      (read_args<std::string, std::string, Uuid, Uuid, Uuid>(call, "group", "proxy", "profileId", "revisionId",
                                                                "modeRevision")));
  nodes::GroupNodeRequest request{std::move(group), std::move(proxy), profile_id, revision_id, mode_revision};
  auto selecting = select_or_clear(*call.context.app, std::move(request));
  co_return co_await std::move(selecting);
}

asio::awaitable<CommandReply> clear_proxy_selection(CommandCall call) {
  auto [group, profile_id, revision_id, mode_revision] = CO_TRY_ARGS(
      (read_args<std::string, Uuid, Uuid, Uuid>(call, "group", "profileId", "revisionId", "modeRevision")));
  // std::nullopt fills the node's place: for group "A", selecting sends "A" and a node name,
  // clearing sends "A" and no node.
  nodes::GroupNodeRequest request{std::move(group), std::nullopt, profile_id, revision_id, mode_revision};
  auto clearing = select_or_clear(*call.context.app, std::move(request));
  co_return co_await std::move(clearing);
}

}  // namespace brimvale::app::commands
