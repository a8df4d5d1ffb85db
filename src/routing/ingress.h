#pragma once
// How traffic reaches the running core, worded from what was verified: the decision table shared by
// the domain-route status and the proxy-control status.

#include <optional>
#include <string_view>

#include "records/enums.h"
#include "records/network.h"

namespace brimvale::routing {

inline constexpr std::string_view kIngressPendingText = "代理入口状态待核对，请刷新；未自动改变网络";
inline constexpr std::string_view kIngressStoppedText = "代理核心已停止，路由当前不处理流量";
inline constexpr std::string_view kIngressChangingText = "代理正在启停或恢复，入口核验尚未完成";

// Each finding is yes, no, or unknown (empty).
[[nodiscard]] IngressStatus ingress_status_message(NetworkMode mode, std::optional<bool> system_proxy,
                                                   std::optional<bool> tun_enabled, std::optional<bool> tun_verified);

}  // namespace brimvale::routing
