#pragma once
// Whether the TUN adapter the core made is there and running, and whether the system routes the
// check destinations into it. Blocking; every check answers success or a TUN start error with its
// stage, retry flag and text, and nothing here waits or repeats.

#include <cstdint>
#include <string_view>

#include "platform/tun_network.h"
#include "util/result.h"

namespace brimvale::tun {

// The one interface alias the application manages, and the core's TUN device name.
inline constexpr std::string_view kTunAlias = "Brimvale";

inline constexpr std::string_view kAliasNotManagedText = "TUN 设备名称与应用管理的配置不一致";
inline constexpr std::string_view kAdapterMissingText = "TUN 网卡尚未出现（Windows 状态 {}）";
inline constexpr std::string_view kAdapterUnreadableText = "TUN 网卡状态暂不可读（Windows 状态 {}）";
inline constexpr std::string_view kAdapterNotRunningText = "名为 Brimvale 的虚拟网卡尚未进入运行状态";
inline constexpr std::string_view kAdapterChangedText = "TUN 网卡在验收期间发生变化";
inline constexpr std::string_view kRouteUnreadyText = "TUN 目标路由尚未就绪（Windows 状态 {}）";
inline constexpr std::string_view kRouteElsewhereText = "系统仍将验收流量送往其他网卡；TUN 路由尚未接管或与其他 VPN 冲突";

struct TunAdapter {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  bool operator==(const TunAdapter&) const = default;
};

[[nodiscard]] Result<TunAdapter> tun_adapter_state(const platform::TunNetwork& net, std::string_view alias);
[[nodiscard]] Result<void> tun_best_route(const platform::TunNetwork& net, std::uint64_t luid, std::uint32_t index,
                                          const platform::RouteDestination& destination);
// 1.1.1.1 and 208.67.222.222, then with `ipv6` 2606:4700:4700::1111 and 2001:4860:4860::8888; the
// first failure.
[[nodiscard]] Result<void> tun_route_ready(const platform::TunNetwork& net, std::uint64_t luid, std::uint32_t index,
                                           bool ipv6);

[[nodiscard]] Result<TunAdapter> read_tun_adapter(const platform::TunNetwork& net, std::string_view alias);
[[nodiscard]] Result<void> check_tun_routes(const platform::TunNetwork& net, const TunAdapter& adapter, bool ipv6);
[[nodiscard]] Result<void> recheck_tun_adapter(const platform::TunNetwork& net, std::string_view alias,
                                               const TunAdapter& adapter, bool ipv6);
[[nodiscard]] Result<void> check_tun_adapter_and_routes(const platform::TunNetwork& net, bool ipv6);

}  // namespace brimvale::tun
