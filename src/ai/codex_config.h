#pragma once
// The Codex command-line tool's `config.toml` and the lease an earlier attachment of it left in
// "local-routing": where the file is, what state it and the lease are in, and putting back what the
// attachment installed without overwriting what another program changed since.
//
// The lease is outside input: its `configPath` is only compared with the path resolved here, every
// write goes to `config.toml` in the resolved folder, and its `backupName` is only shown. Nothing
// here takes a lock; the callers serialise.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/host_environment.h"
#include "platform/user_folders.h"
#include "records/ai_routing.h"
#include "records/local_route.h"
#include "util/result.h"

namespace brimvale::ai {

inline constexpr std::string_view kCodexHomeVariable = "CODEX_HOME";
inline constexpr std::string_view kCodexFolder = ".codex";
inline constexpr std::string_view kCodexConfigFile = "config.toml";
inline constexpr std::string_view kCodexLeaseFile = "codex-lease.json";
// The model provider an attachment installs.
inline constexpr std::string_view kAttachedProvider = "quillmarn";
inline constexpr std::string_view kDefaultProvider = "openai";
inline constexpr std::string_view kUnparsedProvider = "配置无法解析";

inline constexpr std::string_view kCodexFolderUnknownText = "无法定位 Codex 配置目录";
inline constexpr std::string_view kCodexHomeRelativeText = "CODEX_HOME 必须是绝对路径";
inline constexpr std::string_view kCodexLeaseDamagedText = "Codex 恢复记录损坏，请保留备份并手动核对";
inline constexpr std::string_view kCodexTomlUnparsedText = "Codex TOML 配置无法解析，未覆盖";
inline constexpr std::string_view kCodexFolderMovedText = "Codex 配置目录已变化，未向不同目录恢复";
inline constexpr std::string_view kCodexRevisionStaleText = "Codex 配置已变化，请刷新后重试";
inline constexpr std::string_view kCodexProviderChangedText = "Codex 接入已被其他程序修改，未覆盖；原始备份仍保留";

inline constexpr std::string_view kUnparsedWarning = "Codex TOML 配置无法解析；接入与恢复会拒绝覆盖，请先修复配置。";
inline constexpr std::string_view kConflictWarning = "配置已被其他程序修改；Brimvale 不会覆盖冲突字段。请查看备份后恢复。";
inline constexpr std::string_view kProfileWarning = "检测到 Codex profile；其设置可能覆盖当前接入，请在新会话核对实际连接。";
inline constexpr std::string_view kRoutingToolWarning = "当前使用 CC Switch 接入；恢复后仍需其路由服务运行。";

// `config.toml` in $CODEX_HOME, else in ".codex" of the user's home. Io kCodexFolderUnknownText
// without a home; InvalidInput kCodexHomeRelativeText for a folder that is not absolute.
[[nodiscard]] Result<std::filesystem::path> resolve_codex_config_path(const platform::HostEnvironment& host,
                                                                      platform::UserFolders& folders);

// SHA-256 of "true:" and the text when the file exists, of "false:" when it does not.
[[nodiscard]] std::string codex_config_revision(const std::optional<std::string>& text);

// The lease in `folder`, none when there is none. Config kCodexLeaseDamagedText for a text that is
// no lease, or whose backup name is not a bare file name.
[[nodiscard]] Result<std::optional<local_route::Lease>> read_codex_lease(platform::FileSystem& fs,
                                                                        const std::filesystem::path& folder);
[[nodiscard]] Result<bool> codex_lease_exists(platform::FileSystem& fs, const std::filesystem::path& folder);

// The state of the file and the lease. A file that does not parse is reported, not failed.
[[nodiscard]] Result<CodexAttachmentStatus> codex_attachment_status(platform::FileSystem& fs,
                                                                   const std::filesystem::path& config_path,
                                                                   const std::filesystem::path& folder);

// Puts back what the lease's attachment installed, keeping every other change, then removes the
// lease; nothing to do without a lease. With `expected_revision` the file must still be the one the
// caller saw. Every refusal comes before the write; the lease stays after any failure.
[[nodiscard]] Result<void> restore_codex_config(platform::FileSystem& fs, const std::filesystem::path& config_path,
                                                const std::filesystem::path& folder,
                                                const std::optional<std::string>& expected_revision);

}  // namespace brimvale::ai
