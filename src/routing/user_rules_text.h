#pragma once
// The reader of pasted rule text: plain rule lines, or one YAML value (a list of rule strings, or a
// mapping whose only key `rules` holds one), with optional metadata comment lines that carry each
// rule's id, on/off state and note. The page writes the same text back for a list: per rule the
// metadata line and the rule line, the blocks separated by one empty line.

#include <cstddef>
#include <string_view>
#include <vector>

#include "records/user_rules.h"
#include "util/result.h"

namespace brimvale::routing {

inline constexpr std::size_t kMaxUserRulesTextBytes = 524288;
inline constexpr std::size_t kMaxUserRulesTextLines = 3020;
// Begins a metadata line; the rest of the line is the JSON object of one rule's TextMetadata.
inline constexpr std::string_view kRuleMetadataMarker = "# mihomo-codex-rule:";

inline constexpr std::string_view kRulesTextTooLongText = "规则文本超过 512 KiB 或行数限制";
inline constexpr std::string_view kRulesYamlUnreadableText = "规则 YAML 解析失败；仅接受规则字符串数组或 rules 字段";
inline constexpr std::string_view kRulesYamlWholeConfigText = "仅接受规则数组或单独 rules 字段；不接受完整配置";
inline constexpr std::string_view kRulesYamlLoneKeyText = "仅接受包含 rules 数组的 YAML；不接受其他配置字段";
inline constexpr std::string_view kRulesYamlItemText = "rules 中每项必须为单行规则字符串";
inline constexpr std::string_view kRulesYamlManyDocumentsText = "粘贴的内容包含多个 YAML 文档；请只粘贴一个规则列表";
inline constexpr std::string_view kRuleMetadataInvalidText = "规则元数据无效";
inline constexpr std::string_view kRuleMetadataRepeatedText = "规则元数据重复或未跟随规则";
inline constexpr std::string_view kRuleMetadataAtEndText = "最后一条规则元数据缺少对应规则";
inline constexpr std::string_view kRuleMetadataWithoutRulesText = "规则元数据缺少对应规则";
inline constexpr std::string_view kRuleMetadataOnePerLineText = "带元数据的文本需每行一条规则";

// The rules of `text` in normal form: those without metadata enabled, without a note and with new
// ids. Every failure is an InvalidInput error; nothing is stored.
[[nodiscard]] Result<std::vector<UserRule>> parse_user_rules_text(std::string_view text);

}  // namespace brimvale::routing
