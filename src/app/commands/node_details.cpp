/*
 * Describes the node a group routes through by joining three sources: the source text of the
 * active revision, the controller's proxy list and its provider list. The local checks come first,
 * so a bad group name or a missing active profile ends the call before any request is sent. The
 * proxy list is required and its error becomes the answer, while the provider list is optional and
 * falls back to null.
 */
#include "app/commands/node_details.h"

#include <string>
#include <utility>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "core/mihomo_api.h"
#include "nodes/node_details.h"
#include "storage/settings_store.h"
#include "util/utf8.h"

namespace brimvale::app::commands {
namespace {

// The providers and their nodes' names, or null when they cannot be had: the details do without them.
asio::awaitable<core::CoreJson> read_provider_list(const core::ControllerClient& client) {
  auto url = core::controller_url(client, {"providers", "proxies"});
  if (!url) co_return core::CoreJson(nullptr);
  auto getting = core::send_controller_get_text(client, std::move(*url));
  Result<std::string> body = co_await std::move(getting);
  if (!body) co_return core::CoreJson(nullptr);
  // A body that cannot be read gives the same null as a failed request, so the caller has a single
  // case for missing providers.
  co_return nodes::read_provider_nodes(*body).value_or(core::CoreJson(nullptr));
}

asio::awaitable<Result<NodeDetails>> current_node_details(Application& app, std::string group) {
  const std::string trimmed(utf8::trim_white_space(group));
  // The limit counts code points and not bytes: ten Chinese characters count as 10, though they
  // usually take 30 bytes in UTF-8. The trimmed name is also the one looked up and described
  // below, so blanks around it do not matter.
  if (trimmed.empty() || utf8::count_code_points(trimmed) > nodes::kGroupNameLimit) {
    co_return fail(AppError::invalid_input(std::string(nodes::kInvalidGroupNameText)));
  }
  const auto data_dir = CO_TRY(app.data_folder());
  const AppSettings settings = CO_TRY(app.load_settings(data_dir));
  const PersistentAppState state = CO_TRY(storage::load_persistent_state(app.platform().fs, data_dir));
  if (!state.active_profile_id) co_return fail(AppError::not_found(std::string(nodes::kNoActiveProfileText)));
  if (!state.active_revision_id) co_return fail(AppError::not_found(std::string(nodes::kNoActiveProfileRevisionText)));
  // Both ids come from the one state loaded above, so the revision is looked up under the profile
  // it was recorded with.
  const std::string source = CO_TRY(app.profile_store().read_revision_file(
      data_dir, *state.active_profile_id, *state.active_revision_id, storage::RevisionFile::Source));

  const core::ControllerClient client = CO_TRY(core::controller_client_from_state(app.runtime(), settings));
  const std::string proxies_url = CO_TRY(core::controller_url(client, {"proxies"}));
  auto listing = core::send_controller_get_text(client, proxies_url);
  Result<std::string> listed = co_await std::move(listing);
  if (!listed) co_return fail(std::move(listed).error());
  const core::CoreJson proxies = CO_TRY(nodes::read_route_entries(*listed, trimmed));
  std::string().swap(*listed);  // the whole answer is not kept while the providers are read
  auto reading = read_provider_list(client);
  const core::CoreJson providers = co_await std::move(reading);
  co_return nodes::build_node_details(trimmed, proxies, providers, source);
}

}  // namespace

asio::awaitable<CommandReply> get_current_node_details(CommandCall call) {
  auto [group] = CO_TRY_ARGS(read_args<std::string>(call, "group"));
  auto describing = current_node_details(*call.context.app, std::move(group));
  Result<NodeDetails> details = co_await std::move(describing);
  if (!details) co_return command_error_reply(report_command_error(std::move(details).error()));
  co_return to_json_value(*details);
}

}  // namespace brimvale::app::commands
