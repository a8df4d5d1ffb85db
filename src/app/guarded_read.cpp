/*
 * Turns command failures into page replies, logging them first where asked.
 */
#include "app/guarded_read.h"

#include "app/error_reporting.h"

namespace brimvale::app {

CommandReply command_error_reply(const CommandError& error) {
  return std::unexpected(IpcValue(error_to_ipc_value(error)));
}

CommandReply reported_error_reply(AppError error) { return command_error_reply(report_command_error(std::move(error))); }

// Takes a const reference to fit ReadFailureReport; report_command_error takes its error by value
// and would not.
CommandError report_read_failure(const AppError& error) { return report_command_error(error); }

}  // namespace brimvale::app
