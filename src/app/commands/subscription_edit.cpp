/*
 * Loads and stores the edit of one profile's subscription. Reading goes through the read guard,
 * while saving needs the page's confirmation and then the configuration lease before it reaches
 * the store. Both commands turn errors into replies with to_command_error alone, which keeps them
 * off the reporting path.
 */
#include "app/commands/subscription_edit.h"

#include <string>

#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "profiles/subscription_edit.h"
#include "records/profile.h"

namespace brimvale::app::commands {
namespace {

// Under the configuration-change lock; a brief hold of it (a start's background step) is waited out.
asio::awaitable<Result<Edit>> save_edit(Application& app, Edit input, bool confirmed) {
  // Comes before the lock, so an unconfirmed save is refused without waiting and without reaching
  // the store.
  if (!confirmed) co_return fail(AppError::invalid_input(std::string(profiles::kEditConfirmationText)));
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  // The lease needs a name: it then lives to the end of the coroutine and covers the store below,
  // whereas a discarded temporary would release the lock at once.
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  const auto data_dir = CO_TRY(app.data_folder());
  co_return profiles::store_subscription_edit(app.profile_store(), data_dir, input);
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

asio::awaitable<CommandReply> save_subscription_edit(CommandCall call) {
  auto [input, confirmed] = CO_TRY_ARGS((read_args<Edit, bool>(call, "input", "confirmed")));
  auto saving = save_edit(*call.context.app, std::move(input), confirmed);
  const Result<Edit> saved = co_await std::move(saving);
  if (!saved) co_return command_error_reply(to_command_error(saved.error()));
  co_return to_json_value(*saved);
}

}  // namespace brimvale::app::commands
