#pragma once
// Commands about profiles and their configurations.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// The `ConfigSummary` of the `source` text, on the calling thread; a text that cannot be inspected
// is a logged configuration error.
[[nodiscard]] CommandReply inspect_mihomo_yaml(const CommandCall& call);

// The reads of the stored profiles, each under the read guard. No result carries a subscription's
// address: profiles appear in their public form.
// Every profile, most recently changed first.
[[nodiscard]] asio::awaitable<CommandReply> list_profiles(CommandCall call);
// The remote subscriptions with their newest download, validation and usage.
[[nodiscard]] asio::awaitable<CommandReply> list_subscriptions(CommandCall call);
// `ProfileDetails` of `profileId`.
[[nodiscard]] asio::awaitable<CommandReply> get_profile_details(CommandCall call);
// `ProfileDetails` of the active profile, or null when none is active.
[[nodiscard]] asio::awaitable<CommandReply> get_active_profile(CommandCall call);

}  // namespace brimvale::app::commands
