#pragma once
// The application's TUN services: the permission read on the blocking pool and the preflight that
// proves, without changing anything, that a TUN start could run.

#include <asio/awaitable.hpp>

#include <expected>
#include <string_view>

#include "records/command_error.h"
#include "records/tun.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kTunStatusFaultText = "TUN 权限检查异常结束";
inline constexpr std::string_view kTunPreflightFaultText = "TUN 预检步骤异常结束";
inline constexpr std::string_view kTunPreflightStartLine = "TUN 预检开始；当前网络模式保持不变";
inline constexpr std::string_view kTunPreflightPassedLine = "TUN 预检通过；等待启动，尚未接管网络";
inline constexpr std::string_view kStopBeforeHelperChangeText = "请先停止代理，再更新或卸载 TUN 辅助服务";

// The elevation status, read on the blocking pool; a read that ends abnormally is a reported
// platform error.
[[nodiscard]] asio::awaitable<std::expected<TunHelperStatus, CommandError>> read_tun_helper_status(Application& app);

// The preflight's steps on the blocking pool: the elevation, the effective configuration of the active
// revision built for TUN from a copy of the settings, and the core's test of it. Stores nothing. The
// failure has been reported.
[[nodiscard]] asio::awaitable<std::expected<void, CommandError>> run_tun_preflight(Application& app);

}  // namespace brimvale::app
