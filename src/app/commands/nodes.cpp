/*
 * Builds the outbound status from the file system and the data folder without asking the running
 * core; both steps run inside the guarded read, and an error from either goes through
 * `report_read_failure`.
 */
#include "app/commands/nodes.h"

#include "app/application.h"
#include "app/guarded_read.h"
#include "nodes/manual_outbound.h"
#include "records/manual_outbound.h"

namespace brimvale::app::commands {

asio::awaitable<CommandReply> get_manual_outbound(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app]() -> Result<ManualOutboundStatus> {
    const auto data_dir = TRY(app.data_folder());
    return nodes::manual_outbound_status(app.platform().fs, data_dir);
  };
  auto write = [](const ManualOutboundStatus& status) { return to_json_value(status); };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

}  // namespace brimvale::app::commands
