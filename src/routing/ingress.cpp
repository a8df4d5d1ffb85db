/*
 * Turns what was found about TUN and the system proxy into one state with its text, testing TUN
 * first so that it outranks the system proxy.
 */
#include "routing/ingress.h"

#include <string>

namespace brimvale::routing {

IngressStatus ingress_status_message(NetworkMode mode, std::optional<bool> system_proxy, std::optional<bool> tun_enabled,
                                     std::optional<bool> tun_verified) {
  const auto status = [](IngressState state, std::string_view message) { return IngressStatus{state, std::string(message)}; };
  if (!tun_enabled) return status(IngressState::Unknown, kIngressPendingText);
  if (*tun_enabled) {
    // An empty finding does not equal false, so a check without an answer falls through to
    // pending.
    if (tun_verified == false) return status(IngressState::Unavailable, "TUN 入口未通过核对，路由暂不能视为已接管");
    if (!tun_verified) return status(IngressState::Unknown, kIngressPendingText);
    return status(IngressState::Tun, "已核对本次 TUN 入口；不代表外网或模型请求成功");
  }
  if (!system_proxy) return status(IngressState::Unknown, kIngressPendingText);
  if (*system_proxy) return status(IngressState::SystemProxy, "已核对系统代理指向本应用；不代表外网或模型请求成功");
  // With both ways in known to be off, Manual mode alone reports LocalOnly.
  if (mode != NetworkMode::Manual) return status(IngressState::Unavailable, "代理尚未接管系统流量；已保存的模式不代表实际开启");
  return status(IngressState::LocalOnly, "仅本地代理入口可用；仅处理明确送入核心的连接");
}

}  // namespace brimvale::routing
