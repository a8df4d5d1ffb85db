#pragma once
// Commands of proxy control: the state snapshot, the start, stop, switch and refresh requests, the
// network mode and the routing mode of a profile.

#include <asio/awaitable.hpp>

#include <string_view>

#include "app/command.h"

namespace brimvale::app {

inline constexpr std::string_view kLegacyFixedOutboundText =
    "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。";
inline constexpr std::string_view kAiProxyActiveText = "AI 代理正在生效；请先在自选节点页确认切换。";

}  // namespace brimvale::app

namespace brimvale::app::commands {

// `request`: one Refresh, Start, Switch or Stop; the finished `ProxyControlSnapshot`.
[[nodiscard]] asio::awaitable<CommandReply> proxy_control_action(CommandCall call);
// The published snapshot, freshly read when nothing else is reading or running; never an error.
[[nodiscard]] asio::awaitable<CommandReply> proxy_control_status(CommandCall call);
// `mode`: under the manual-operation guard; `PublicAppSettings` after the change.
[[nodiscard]] asio::awaitable<CommandReply> set_network_mode(CommandCall call);
// `profileId`, `mode`: stores the profile's routing mode and, for the running active profile, switches
// the core at once (the stored mode put back when the core refuses); `ProfileDetails`.
[[nodiscard]] asio::awaitable<CommandReply> set_profile_routing_mode(CommandCall call);

}  // namespace brimvale::app::commands
