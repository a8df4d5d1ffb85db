#pragma once
// The setup step: run once on the event-loop thread when the loop is ready and the hidden window
// `main` exists. It brings the stored state into shape before anything can act on it, opens the log
// and the language, marks the session as running in `state.json`, builds the tray, starts the
// background work and shows the window unless the start is a silent one by the login item.
//
// A failing step ends the setup with its error, and the process ends with setup_failure_line; what
// was done before stays done.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/application.h"
#include "util/result.h"

namespace brimvale::app {

inline constexpr std::string_view kSetupFailurePrefix = "Failed to setup app: ";
inline constexpr std::string_view kMainWindowMissingText = "主窗口未创建";
inline constexpr std::string_view kLoginItemMigrationFailedText =
    "登录启动项迁移失败；请在设置中重新保存登录启动选项";
inline constexpr std::chrono::seconds kAppLogPruneInterval{60};
// The start's lines about the temporary files of writes that were cut off ({} the number).
inline constexpr std::string_view kStaleFilesRemovedPattern = "已清理 {} 个中断写入留下的临时文件";
inline constexpr std::string_view kStaleFilesLeftPattern = "有 {} 个中断写入留下的临时文件或目录无法清理";
// A document found missing and put back from the backup its cut-off write left ({} its path in the
// data folder); something other than a file at a backup name, kept under another name ({} both paths).
inline constexpr std::string_view kDocumentRestoredPattern = "{} 缺失，已用中断写入留下的备份恢复";
inline constexpr std::string_view kBackupNameSetAsidePattern = "备份位置 {} 不是文件，已另存为 {}";
// The warning of a user-rules or domain-route document that cannot be loaded: its path in the data
// folder and the failure's text. The file stays as it is; what needs it fails until it is mended.
inline constexpr std::string_view kUnreadableAttachedDocumentPattern =
    "{} 无法读取，已保留原文件；在修复或删除它之前，启动和配置切换都会失败：{}";
// What a failed start says of its failure: the error's display text, where a damaged stored
// document's name stands before the error's own text ("文件操作失败: settings.json: EOF while parsing …").
[[nodiscard]] std::string setup_failure_text(const AppError& error);

// The line a failed start ends with: kSetupFailurePrefix, setup_failure_text and a line feed.
[[nodiscard]] std::string setup_failure_line(const AppError& error);

// The application log's line for `count` removed temporary files (kStaleFilesRemovedPattern).
[[nodiscard]] std::string stale_files_removed_line(std::size_t count);

// The start-up line of the application log.
[[nodiscard]] std::string startup_log_line();

[[nodiscard]] Result<void> setup_app(Application& app);

// Prunes the application log every kAppLogPruneInterval until the application is exiting.
asio::awaitable<void> prune_app_log_task(Application& app, std::chrono::steady_clock::duration interval = kAppLogPruneInterval);

}  // namespace brimvale::app
