/*
 * Refuses every well-formed call with one fixed conflict error, whatever values the arguments
 * carry.
 */
#include "app/commands/openai_stability.h"

#include <string>

#include "app/arguments.h"
#include "app/guarded_read.h"
#include "records/command_error.h"
#include "util/uuid.h"

namespace brimvale::app::commands {

asio::awaitable<CommandReply> set_openai_stability(CommandCall call) {
  // Reading comes first, so malformed arguments get their own argument error instead of the
  // conflict.
  [[maybe_unused]] auto [enabled, profile_id, revision_id, confirmed] = CO_TRY_ARGS(
      (read_args<bool, Uuid, Uuid, bool>(call, "enabled", "profileId", "revisionId", "confirmed")));
  co_return command_error_reply(to_command_error(AppError::conflict(std::string(kStabilitySwitchClosedText))));
}

}  // namespace brimvale::app::commands
