#pragma once
// The edit of a remote subscription's name, address and client identifier. Neither command writes a
// line to the application log: the address carries the user's token, and a refusal here is the
// page's to show, not the log's to keep.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `profileId`: the profile's `Edit`, its full address included, under the read guard.
[[nodiscard]] asio::awaitable<CommandReply> read_subscription_edit(CommandCall call);
// `input` (`Edit`), `confirmed`: stores the edit while its token still matches, holding the
// configuration-change lock (tried once); answers the `Edit` as stored, with its new token.
[[nodiscard]] asio::awaitable<CommandReply> save_subscription_edit(CommandCall call);

}  // namespace brimvale::app::commands
