/*
 * Loads the stored settings on the blocking pool, then runs the network check with their mode and
 * mixed port and answers its report as JSON.
 */
#include "app/commands/network_safety.h"

#include "app/application.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "proxy/network_safety.h"
#include "records/network.h"

namespace brimvale::app::commands {

asio::awaitable<CommandReply> run_network_safety_check(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app]() -> Result<AppSettings> {
    const auto data_dir = TRY(app.data_folder());
    return app.load_settings(data_dir);
  };
  auto reading = app.runtime().run_blocking(std::move(read));
  auto settings = co_await std::move(reading);
  // The outer result fails when the blocking job gave no answer; the inner one carries an error
  // from finding the folder or loading the settings. The outer one has to be tested first, since
  // `*settings` exists only when it holds.
  if (!settings) co_return command_error_reply(report_command_error(AppError::io("设置读取中断")));
  if (!*settings) co_return command_error_reply(report_command_error(settings->error()));

  auto checking = proxy::run_network_safety_check(app.runtime(), app.network_safety_options(),
                                                  (*settings)->network_mode, (*settings)->mixed_port);
  auto report = co_await std::move(checking);
  if (!report) co_return command_error_reply(report_command_error(report.error()));
  co_return to_json_value(*report);
}

}  // namespace brimvale::app::commands
