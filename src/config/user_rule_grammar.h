#pragma once
// The grammar of the user's own rule lines, in the core's rule syntax: a type word, the match
// content and the target policy, separated by commas, and for most types optional parameters. Every
// rule list that is stored, imported or handed to the core passes through the normal form first.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/user_rules.h"
#include "util/result.h"

namespace brimvale::routing {

inline constexpr std::size_t kMaxUserRules = 1000;
inline constexpr std::size_t kMaxUserRuleIdBytes = 128;
inline constexpr std::size_t kMaxUserRuleBytes = 4096;
inline constexpr std::size_t kMaxUserRuleNoteBytes = 512;
inline constexpr std::size_t kMaxUserRulesTotalBytes = 524288;

inline constexpr std::string_view kUnsupportedRuleTypeText = "不支持的规则类型";
inline constexpr std::string_view kMatchShapeText = "MATCH 格式应为 MATCH,目标策略";
inline constexpr std::string_view kEmptyContentOrTargetText = "匹配内容或目标策略为空";
inline constexpr std::string_view kJoinedShapeText = "缺少匹配内容或目标策略";
inline constexpr std::string_view kStandardShapeText = "规则需包含类型、匹配内容和目标策略；附加参数仅接受 no-resolve/src";
inline constexpr std::string_view kTooManyRulesText = "用户规则最多 1000 条";

// One rule line as read: its type upper-cased, its content (empty for MATCH) and its target.
struct ParsedUserRule {
  std::string type;
  std::string content;
  std::string target;
};

// Reads one line; the parser's message (one of the five texts above) as an InvalidInput error.
// Content is not judged: domains, addresses and expressions are the core's to test.
[[nodiscard]] Result<ParsedUserRule> parse_user_rule_line(std::string_view line);

// The list in normal form: rule texts trimmed with their type upper-cased, missing ids drawn as new
// UUIDs, every limit checked. The first bad entry fails the list with an InvalidInput error naming
// its 1-based position.
[[nodiscard]] Result<std::vector<UserRule>> normalize_user_rules(const std::vector<UserRule>& rules);

}  // namespace brimvale::routing
