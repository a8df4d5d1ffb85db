#pragma once
// The acceptance of a core start in TUN mode, once its controller answers: the core runs and logs no
// TUN, permission or route error until the run ends, its live configuration enables the application's
// device, the adapter, routes and DNS answer through it within the total time, the outside is
// reachable, and the routes still hold afterwards. Changes nothing; the caller stops the core and
// restores the mode.

#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>

#include "core/runtime.h"
#include "records/settings.h"
#include "util/rfc3339.h"
#include "util/result.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kTunWaitingText = "等待 TUN 网卡就绪";
inline constexpr std::string_view kTunConfigTimeoutText = "核心未在本地就绪总时限内确认 TUN 网卡；请查看内核初始化或驱动日志";
inline constexpr std::string_view kTunOtherDeviceText = "核心启用的 TUN 网卡与本次配置不一致";
inline constexpr std::string_view kTunCancelledText = "TUN 就绪检查已取消；运行实例或退出状态已变化";
inline constexpr std::string_view kTunStepDeadlineText = "TUN 本地就绪检查超过总时限";
inline constexpr std::string_view kTunAdapterUnjoinableText = "无法读取 TUN 网卡状态";
inline constexpr std::string_view kTunRoutesUnjoinableText = "无法读取 TUN 路由状态";
inline constexpr std::string_view kTunRecheckUnjoinableText = "TUN 路由复核未完成";
inline constexpr std::string_view kTunDnsTimeoutText = "TUN 内置 DNS 查询未在时限内返回；请检查 DNS 配置和劫持路径";
inline constexpr std::string_view kTunFinalRecheckTimeoutText = "外网检测后的路由复核超时";
inline constexpr std::string_view kTunFinalRecheckUnjoinableText = "外网检测后的路由复核未完成";
inline constexpr std::string_view kTunAcceptedLine = "TUN 本地验收通过：网卡、IPv4/IPv6 路由、DNS";
inline constexpr std::string_view kTunAcceptedWithoutIpv6Line = "TUN 本地验收通过：网卡、IPv4 路由、DNS；核心未启用 IPv6 接管";

// The newest line of `lines` (oldest first) since `started` at level "error" naming TUN, a permission
// or a route; none without a start time.
[[nodiscard]] std::optional<core::CoreLogEntry> find_tun_core_log_error(std::span<const core::CoreLogEntry> lines,
                                                                         std::optional<Timestamp> started);

// Steps 4 to 12 of a TUN start's acceptance.
[[nodiscard]] asio::awaitable<Result<void>> tun_local_acceptance(Application& app, AppSettings settings);

}  // namespace brimvale::app
