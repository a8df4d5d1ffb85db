#pragma once
// The switch of a profile's enhanced stability failover, which this version keeps closed.

#include <asio/awaitable.hpp>

#include <string_view>

#include "app/command.h"

namespace brimvale::app::commands {

inline constexpr std::string_view kStabilitySwitchClosedText = "增强稳定灾备暂时停用；基础 Fallback 保持可用";

// `enabled`, `profileId`, `revisionId`, `confirmed`: read, then always refused with the conflict
// kStabilitySwitchClosedText; nothing is read, stored, sent or logged.
[[nodiscard]] asio::awaitable<CommandReply> set_openai_stability(CommandCall call);

}  // namespace brimvale::app::commands
