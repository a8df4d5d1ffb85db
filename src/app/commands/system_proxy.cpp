/*
 * Answers two questions about the system proxy. The status goes through the guarded read and is
 * awaited, while the compatibility check reads the stored settings and runs directly on the
 * calling thread.
 */
#include "app/commands/system_proxy.h"

#include "app/application.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "proxy/system_proxy.h"
#include "proxy/system_proxy_check.h"
#include "records/system_proxy_status.h"

namespace brimvale::app::commands {

asio::awaitable<CommandReply> system_proxy_status(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app] { return proxy::system_proxy_snapshot_status(app.system_proxy_host()); };
  auto write = [](const SystemProxyStatus& status) { return to_json_value(status); };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

CommandReply check_system_proxy_compatibility(const CommandCall& call) {
  Application& app = *call.context.app;
  // Wrapping the steps in a lambda gives TRY a scope that returns a Result, so a failure of the
  // folder, the settings or the check arrives at one place and is reported once.
  auto checked = [&app]() -> Result<SystemProxyCompatibility> {
    const auto data_dir = TRY(app.data_folder());
    const AppSettings settings = TRY(app.load_settings(data_dir));
    return proxy::check_system_proxy_compatibility(app.internet_settings(), settings.mixed_port);
  }();
  if (!checked) return command_error_reply(report_command_error(std::move(checked).error()));
  return to_json_value(*checked);
}

}  // namespace brimvale::app::commands
