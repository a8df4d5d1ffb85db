#pragma once
// The user's rule document `user-rules.json` in the data folder: its checks, its reading and its
// writing. The rules themselves are judged by the rule grammar, which belongs to the routing side;
// the application passes its normaliser in. Nothing here locks: changes run under the
// configuration-change lock of their callers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "records/user_rules.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::storage {

// The normal form of a rule list by the rule grammar (trimmed, ids filled in, rule types upper-cased),
// or the error of its first bad rule.
using UserRulesNormalizer = std::function<Result<std::vector<UserRule>>(const std::vector<UserRule>&)>;

inline constexpr std::uint32_t kUserRulesSchemaVersion = 1;
inline constexpr std::size_t kMaxUserRulesHistory = 20;
// The largest file read and the largest text written, inclusive.
inline constexpr std::uint64_t kUserRulesFileLimit = 16777216;

inline constexpr std::string_view kUserRulesFileTooLargeText = "用户规则存储超过大小限制";
inline constexpr std::string_view kUserRulesTooLargeText = "用户规则及历史总大小超过 16 MiB";
inline constexpr std::string_view kUserRulesVersionText = "用户规则存储版本或历史记录无效；已保留原文件";
inline constexpr std::string_view kUserRulesFormatText = "用户规则存储格式无效；已保留原文件";
inline constexpr std::string_view kUserRulesHistoryIdText = "用户规则历史编号无效；已保留原文件";
inline constexpr std::string_view kUserRulesHistoryConflictText = "用户规则历史编号冲突；已保留原文件";
inline constexpr std::string_view kUserRulesHistoryFormatText = "用户规则历史格式无效；已保留原文件";

// Checks in this order, the first failure returned: schema 1 and at most kMaxUserRulesHistory history
// entries; the rules already in normal form (the normaliser's own error, else Io kUserRulesFormatText
// when they differ from it); then per history entry: a decimal id ("+" allowed, leading zeros read
// as the number, within 64 bits), below the document's revision and not seen before, and rules in
// normal form. Every failure but the normaliser's is an I/O error: the file is bad, not the caller.
[[nodiscard]] Result<void> check_user_rules_document(const UserRulesDocument& document,
                                                     const UserRulesNormalizer& normalize);

// The stored document; without the file a new one (schema 1, revision 0, `updatedAt` now, nothing
// kept), not written. Io kUserRulesFileTooLargeText above the limit; a read or reading failure is the
// I/O error with its text; a document that reads must pass check_user_rules_document.
[[nodiscard]] Result<UserRulesDocument> load_user_rules_document(platform::FileSystem& fs,
                                                                 const std::filesystem::path& data_dir,
                                                                 const UserRulesNormalizer& normalize,
                                                                 const Clock& clock = system_clock());

// Checks the document, then replaces the file with its two-space text; Io kUserRulesTooLargeText when
// that text is above the limit. After a failure the old file stays.
[[nodiscard]] Result<void> store_user_rules_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                     const UserRulesDocument& document,
                                                     const UserRulesNormalizer& normalize);

}  // namespace brimvale::storage
