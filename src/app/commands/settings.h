#pragma once
// Commands that change one setting the page shows: the theme and the interface language, and the
// login item's state. Each that changes something waits out a brief hold of the configuration-change
// lock (a start's background step) before it is refused as busy.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

inline constexpr std::string_view kInvalidLocaleText = "无效的界面语言";
inline constexpr std::string_view kStartupStatusUnfinishedText = "登录项状态检查未完成";
inline constexpr std::string_view kStartupRepairUnfinishedText = "登录项修复未完成";

// The `PublicAppSettings` view of the stored settings, under the read guard.
[[nodiscard]] asio::awaitable<CommandReply> get_settings(CommandCall call);

inline constexpr std::string_view kStopCoreBeforeNetworkChangeText = "请先停止 Mihomo 再修改网络模式或运行端口";
inline constexpr std::string_view kTunNotAuthorizedText = "TUN Helper 尚未授权或不可用";
inline constexpr std::string_view kPortRangeText = "代理端口和控制端口必须在 1024 到 65535 范围";
inline constexpr std::string_view kDiagnosticsRetentionRangeText = "诊断报告保留天数必须在 1 到 90 之间";
inline constexpr std::string_view kLoginItemUpkeepFailedText =
    "设置已保存，但旧登录启动项迁移未完成；请核对系统启动应用列表";
inline constexpr std::uint16_t kLowestUserPort = 1024;

// Validates the submitted `settings` view against the stored settings and the core's run state,
// stores it with the login item, then applies the log retention, the theme, the traffic display and,
// when the restore choice changed, takes control from session resumption: the view now stored.
[[nodiscard]] asio::awaitable<CommandReply> update_settings(CommandCall call);

// Stores `theme` and applies it to the windows: the `PublicAppSettings` view after the change.
[[nodiscard]] asio::awaitable<CommandReply> set_app_theme(CommandCall call);
// Stores `preference`, makes its language current and relabels the tray: the `LocaleStatus`.
[[nodiscard]] asio::awaitable<CommandReply> set_app_locale(CommandCall call);

// `StartupStatus` of the login item.
[[nodiscard]] asio::awaitable<CommandReply> get_startup_status(CommandCall call);
// Registers the login item again, then its `StartupStatus`.
[[nodiscard]] asio::awaitable<CommandReply> repair_startup_registration(CommandCall call);
// Never succeeds: the application does not open the system's start-up settings.
[[nodiscard]] CommandReply open_startup_settings(const CommandCall& call);

}  // namespace brimvale::app::commands
