#pragma once
// The commands that bring a subscription's configuration in from its server: importing a new
// subscription and refreshing a stored one. Each runs as a subscription task whose id the page may
// choose; a refusal before the task exists is logged as the command's failure, a later failure is
// the task's own.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `displayName`, `url`, `userAgent`, optional `generateOpenAi`, `activateAfterImport`, `taskId`,
// `download`: the `SubscriptionImportResult`.
[[nodiscard]] asio::awaitable<CommandReply> create_subscription_profile(CommandCall call);
// `profileId`, optional `taskId`, `download`: the `ProfileUpdateResult`.
[[nodiscard]] asio::awaitable<CommandReply> refresh_profile(CommandCall call);

}  // namespace brimvale::app::commands
