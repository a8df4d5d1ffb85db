#pragma once
// The guarded store of the routing documents in "local-routing" and of the files the AI routing edits
// beside them. Nothing on the way to a file may be a link (a planted link would let a write land
// outside the data folder); only regular files of at most kRouteConfigFileLimit bytes of UTF-8 are
// read; a write is a new temporary file in the target's folder renamed over the target, so a reader
// finds the old bytes or the new ones. No backup is kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "util/result.h"

namespace brimvale::storage {

// The largest file read and the largest content written.
inline constexpr std::uint64_t kRouteConfigFileLimit = 2097152;

inline constexpr std::string_view kRouteConfigLinkText = "路由配置路径包含链接或重解析点，未进行写入";
inline constexpr std::string_view kRouteConfigUncheckableText = "无法核验路由配置路径";
inline constexpr std::string_view kRouteConfigUnreadableText = "无法读取路由或 Codex 配置文件";
inline constexpr std::string_view kRouteConfigNotRegularText = "路由配置不是普通文件";
inline constexpr std::string_view kRouteConfigTooLargeText = "路由或 Codex 配置超过 2 MiB 限制";
inline constexpr std::string_view kRouteConfigNotUtf8Text = "配置文件不是有效 UTF-8";
inline constexpr std::string_view kRouteContentTooLargeText = "配置内容超过大小限制";
inline constexpr std::string_view kRouteConfigNoParentText = "配置缺少父目录";
inline constexpr std::string_view kRouteConfigFolderMissingText = "配置目录不存在";
inline constexpr std::string_view kRouteConfigRenameFailedText = "原子写入路由配置失败，原文件未主动删除";
inline constexpr std::string_view kRouteConfigChangedMeanwhileText = "Codex 配置刚被其他程序修改，请刷新后重试；未覆盖其修改";

// Looks at `path` and each of its ancestors without following links: a link anywhere is Conflict
// kRouteConfigLinkText; one whose metadata cannot be read (other than missing, which is skipped) is
// Io kRouteConfigUncheckableText.
[[nodiscard]] Result<void> reject_reparse_points(platform::FileSystem& fs, const std::filesystem::path& path);

// The text of the file, none when it does not exist. Besides the link check: Io kRouteConfigUnreadableText
// when it cannot be looked at, Io kRouteConfigNotRegularText for a folder or any other non-regular
// file, Io kRouteConfigTooLargeText above the limit, Config kRouteConfigNotUtf8Text for bytes that
// are not UTF-8; a failed read is the I/O error with the system's text.
[[nodiscard]] Result<std::optional<std::string>> read_route_config_file(platform::FileSystem& fs,
                                                                        const std::filesystem::path& path);

// Replaces the file with `content`. Io kRouteContentTooLargeText above the limit; the link check
// before writing and again before the rename; the parent folder must exist (Io kRouteConfigNoParentText,
// kRouteConfigFolderMissingText); a failed rename is Io kRouteConfigRenameFailedText; other failures
// are I/O errors with the system's text. After a failure the target is as it was and the temporary
// file is gone.
[[nodiscard]] Result<void> write_route_config_file(platform::FileSystem& fs, const std::filesystem::path& path,
                                                   std::string_view content);

// Replaces the file with `content` only while it still holds `expected` byte for byte (none: while it
// does not exist); otherwise Conflict kRouteConfigChangedMeanwhileText and nothing is written. The
// size limit is checked before the file is looked at. Between the compare and the rename another
// program's change can still be overwritten; callers serialise their own writers.
[[nodiscard]] Result<void> write_route_config_file_if_unchanged(platform::FileSystem& fs,
                                                                const std::filesystem::path& path,
                                                                const std::optional<std::string>& expected,
                                                                std::string_view content);

}  // namespace brimvale::storage
