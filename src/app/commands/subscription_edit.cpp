#include "app/commands/subscription_edit.h"

#include <string>

#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "profiles/subscription_edit.h"
#include "records/profile.h"

namespace brimvale::app::commands {
namespace {

Result<Edit> save_edit(Application& app, const Edit& input, bool confirmed) {
  if (!confirmed) return fail(AppError::invalid_input(std::string(profiles::kEditConfirmationText)));
  const ConfigurationMutationLease lease = TRY(app.configuration_mutation_guard().try_acquire());
  const auto data_dir = TRY(app.data_folder());
  return profiles::store_subscription_edit(app.profile_store(), data_dir, input);
}

}  // namespace

asio::awaitable<CommandReply> read_subscription_edit(CommandCall call) {
  auto [profile_id] = CO_TRY_ARGS(read_args<Uuid>(call, "profileId"));
  Application& app = *call.context.app;
  auto read = [&app, profile_id]() -> Result<Edit> {
    const auto data_dir = TRY(app.data_folder());
    return profiles::load_subscription_edit(app.profile_store(), data_dir, profile_id);
  };
  auto write = [](const Edit& edit) { return to_json_value(edit); };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

CommandReply save_subscription_edit(const CommandCall& call) {
  auto [input, confirmed] = TRY_ARGS((read_args<Edit, bool>(call, "input", "confirmed")));
  const Result<Edit> saved = save_edit(*call.context.app, input, confirmed);
  if (!saved) return command_error_reply(to_command_error(saved.error()));
  return to_json_value(*saved);
}

}  // namespace brimvale::app::commands
