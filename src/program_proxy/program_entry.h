#pragma once
// The rules every program entry keeps wherever it comes from, the stricter checks an entry from the
// page passes against the file system before it is stored or started, the manifest's revision check,
// and the insertion or replacement of an entry.

#include <cstdint>
#include <string_view>

#include "platform/program_fs.h"
#include "records/program_proxy.h"
#include "util/result.h"

namespace brimvale::program_proxy {

inline constexpr std::size_t kMaxProgramNameCharacters = 128;
inline constexpr std::size_t kMaxProgramArguments = 64;
inline constexpr std::size_t kMaxProgramArgumentBytes = 8192;
// The prefix a Windows long path starts with ("\\?\").
inline constexpr std::string_view kLongPathPrefix = "\\\\?\\";

inline constexpr std::string_view kProgramNameInvalidText = "程序名称不能为空，且不能超过 128 字";
inline constexpr std::string_view kProgramPathInvalidText = "程序路径无效";
inline constexpr std::string_view kBindingInvalidText = "应用身份无效，请重新选择已安装应用";
inline constexpr std::string_view kRelativeWorkingDirectoryInvalidText = "包内工作目录应为相对目录，且仅用于已关联应用";
inline constexpr std::string_view kArgumentsInvalidText = "启动参数最多 64 项、总长 8192 字节，不能包含换行或空字符";
inline constexpr std::string_view kWorkingDirectoryInvalidText = "工作目录无效";
inline constexpr std::string_view kChromiumSwitchesText = "Chromium 模式会管理代理参数，请移除自定义参数中的代理或 QUIC 开关";
inline constexpr std::string_view kOtherPlatformBindingText = "请选择当前平台的应用。";
inline constexpr std::string_view kNotLocalDiskProgramText = "请选择本机磁盘上的程序，不支持相对路径、网络共享或设备路径";
inline constexpr std::string_view kNotExecutableText = "请选择本机可执行文件；.app 或 .desktop 请通过应用选择入口关联。";
inline constexpr std::string_view kNetworkShareProgramText = "请使用本机程序，不支持网络共享中的可执行文件";
inline constexpr std::string_view kWorkingDirectoryNotLocalText = "工作目录必须位于本机磁盘，不支持网络共享或相对路径";
inline constexpr std::string_view kWorkingDirectoryMissingText = "工作目录必须是存在的绝对路径";
inline constexpr std::string_view kManifestChangedText = "程序清单已更新，请刷新列表后重试；编辑内容仍保留";
inline constexpr std::string_view kEntryDeletedText = "程序条目已被删除";
inline constexpr std::string_view kRevisionOverflowText = "程序清单版本溢出";

// Longer than three bytes and, after an optional "\\?\" (then at least 8 bytes in all), a letter,
// ":" and a slash or backslash. A bare drive root is not of the form.
[[nodiscard]] bool is_drive_absolute_path(std::string_view path);
// 1 to 32,760 bytes without NUL or line breaks, of the drive form or starting with one "/".
[[nodiscard]] bool is_local_absolute_path(std::string_view path);
// "\\?\UNC\..." or "\\..." other than "\\?\...".
[[nodiscard]] bool is_network_share_path(std::string_view path);

// The file name's extension is "exe" in any ASCII letter case.
[[nodiscard]] bool has_exe_extension(std::string_view path);

// The first rule the entry breaks, as InvalidInput; reads no file.
[[nodiscard]] Result<void> check_program_entry(const ProxyProgram& entry);

// The entry to store or start: trimmed, checked, its program resolved on `fs`.
[[nodiscard]] Result<ProxyProgram> normalize_program_input(const ProgramInput& input, const platform::ProgramFs& fs);

// Conflict kManifestChangedText unless the page saw this revision.
[[nodiscard]] Result<void> check_manifest_revision(const ProgramDocument& manifest, std::uint64_t expected_revision);

// The manifest one past its revision: `entry` in the place of the entry with its id (`replace`) or at
// the end. NotFound kEntryDeletedText when the id to replace is gone; the document must stay valid.
[[nodiscard]] Result<void> upsert_program_entry(ProgramDocument& manifest, const ProxyProgram& entry, bool replace);

// The revision after `revision`; InvalidInput kRevisionOverflowText at the largest value.
[[nodiscard]] Result<std::uint64_t> next_manifest_revision(std::uint64_t revision);

// Whether `text` holds a line break or a NUL, which no name, path or argument of an entry may.
[[nodiscard]] bool holds_line_break_or_nul(std::string_view text);

}  // namespace brimvale::program_proxy
