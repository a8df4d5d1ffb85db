#pragma once
// Commands that change one setting the page shows: the theme and the interface language, and the
// login item's state.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

inline constexpr std::string_view kInvalidLocaleText = "无效的界面语言";
inline constexpr std::string_view kStartupStatusUnfinishedText = "登录项状态检查未完成";
inline constexpr std::string_view kStartupRepairUnfinishedText = "登录项修复未完成";

// The `PublicAppSettings` view of the stored settings, under the read guard.
[[nodiscard]] asio::awaitable<CommandReply> get_settings(CommandCall call);

// Stores `theme` and applies it to the windows: the `PublicAppSettings` view after the change.
[[nodiscard]] CommandReply set_app_theme(const CommandCall& call);
// Stores `preference`, makes its language current and relabels the tray: the `LocaleStatus`.
[[nodiscard]] CommandReply set_app_locale(const CommandCall& call);

// `StartupStatus` of the login item.
[[nodiscard]] asio::awaitable<CommandReply> get_startup_status(CommandCall call);
// Registers the login item again, then its `StartupStatus`.
[[nodiscard]] asio::awaitable<CommandReply> repair_startup_registration(CommandCall call);
// Never succeeds: the application does not open the system's start-up settings.
[[nodiscard]] CommandReply open_startup_settings(const CommandCall& call);

}  // namespace brimvale::app::commands
