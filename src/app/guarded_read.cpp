#include "app/guarded_read.h"

#include "app/error_reporting.h"

namespace brimvale::app {

CommandReply command_error_reply(const CommandError& error) {
  return std::unexpected(IpcValue(error_to_ipc_value(error)));
}

CommandError report_read_failure(const AppError& error) { return report_command_error(error); }

}  // namespace brimvale::app
