#include "app/guarded_read.h"

namespace brimvale::app {

CommandReply command_error_reply(const CommandError& error) {
  return std::unexpected(IpcValue(error_to_ipc_value(error)));
}

}  // namespace brimvale::app
