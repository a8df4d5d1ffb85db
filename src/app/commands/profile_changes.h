#pragma once
// Commands that change which configuration the application runs: a profile's revision activated or
// rolled back, and a profile made from pasted configuration text. Each tries the configuration-change
// lock once and logs every failure of its own.

#include <cstddef>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// The longest pasted profile's name, in bytes: it is kept whole as the source's label and sent with
// every profile, so a name beyond it is refused with the text below.
inline constexpr std::size_t kInlineNameLimit = 4096;
inline constexpr std::string_view kInlineNameTooLongText = "配置名称过长，最多 4096 字节";

// `profileId`, optional `revisionId`: applies that revision, else the profile's active one again;
// answers the profile's `ProfileDetails`.
[[nodiscard]] asio::awaitable<CommandReply> activate_profile(CommandCall call);
// `profileId`: applies the profile's last known good revision; `ProfileDetails`.
[[nodiscard]] asio::awaitable<CommandReply> rollback_profile(CommandCall call);
// `displayName`, `source`: a new inline profile whose first revision is applied at once; its
// `ProfileUpdateResult`. A failure leaves no new profile behind.
[[nodiscard]] asio::awaitable<CommandReply> create_inline_profile(CommandCall call);

}  // namespace brimvale::app::commands
