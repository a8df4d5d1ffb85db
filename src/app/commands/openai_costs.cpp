#include "app/commands/openai_costs.h"

#include "ai/openai_cost.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "records/cost.h"

namespace brimvale::app::commands {

asio::awaitable<CommandReply> get_openai_costs(CommandCall call) {
  auto [profile_id] = CO_TRY_ARGS(read_args<Uuid>(call, "profileId"));
  Application& app = *call.context.app;
  auto read = [&app, profile_id]() -> Result<OpenAiCostsView> {
    const auto data_dir = TRY(app.data_folder());
    return ai::load_openai_costs_view(app.platform().fs, app.profile_store(), data_dir, profile_id);
  };
  auto write = [](const OpenAiCostsView& view) { return to_json_value(view); };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

}  // namespace brimvale::app::commands
