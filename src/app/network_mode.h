#pragma once
// Changing how traffic reaches the core: the stored network mode and, while the core runs, the live
// exchange between the local port and the system proxy; and the steps a proxy-control plan is made
// of (set the mode, check TUN, stop the core, start the core).
//
// Every failure is reported (one log line) where it arises, so these answer the page's error record.

#include <asio/awaitable.hpp>

#include <expected>
#include <string_view>

#include "app/proxy_control_service.h"
#include "records/command_error.h"
#include "records/settings.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kStopBeforeTunSwitchText = "请先停止代理服务，再切换 TUN 模式";
inline constexpr std::string_view kCoreNotRunningAfterStartText = "代理尚未进入运行状态，请检查启动记录。";
inline constexpr std::string_view kModeUnchangedSuffix = " 本次未切换网络模式。";
inline constexpr std::string_view kTunPreflightTitle = "TUN 预检尚未通过";

using ModeOutcome = std::expected<PublicAppSettings, CommandError>;

// Makes `mode` the network mode. With the core running: "tun" on either side is refused, otherwise the
// system proxy is taken over or given back, verified, and the mode stored, all under the operation
// gate, the connection feedback following the switch. With the core stopped: the mode is stored,
// after the elevation check for "tun" and after giving the system proxy back for any mode but
// "system_proxy" (whose takeover waits for the next start).
// The controller's wait before a live switch is the application's `live_switch_controller_limit`.
[[nodiscard]] asio::awaitable<ModeOutcome> apply_network_mode(Application& app, NetworkMode mode);

// One step of a plan.
[[nodiscard]] asio::awaitable<StepOutcome> run_network_step(Application& app, NetworkStep step);

}  // namespace brimvale::app
