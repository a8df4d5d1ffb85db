/*
 * Reads user rule lines and brings whole lists into normal form. A line is cut at its commas, its
 * upper-cased first piece is looked up in a table, and the shape found there decides which pieces
 * become content and target. The list function checks ids and sizes first, then uses the line
 * parser as a test and takes only the type from its result. Both functions stop at the first
 * problem and return no partial result.
 */
#include "config/user_rule_grammar.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "util/ascii_case.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace brimvale::routing {

namespace {

// How the pieces after the type are read: standard types take content, target and optional
// parameters; joined types treat everything before the last piece as content (expressions may hold
// commas); MATCH takes a target only.
enum class RuleShape : std::uint8_t { Standard, Joined, Match };

struct RuleType {
  std::string_view word;
  RuleShape shape;
};

// Words must be upper case, because the lookup is exact. The array size must equal the number of
// rows: a spare element would have an empty word, and a line such as ",a,DIRECT" would match it.
constexpr std::array<RuleType, 37> kRuleTypes = {{
    {"DOMAIN", RuleShape::Standard},
    {"DOMAIN-SUFFIX", RuleShape::Standard},
    {"DOMAIN-KEYWORD", RuleShape::Standard},
    {"DOMAIN-REGEX", RuleShape::Joined},
    {"DOMAIN-WILDCARD", RuleShape::Standard},
    {"GEOSITE", RuleShape::Standard},
    {"GEOIP", RuleShape::Standard},
    {"SRC-GEOIP", RuleShape::Standard},
    {"IP-ASN", RuleShape::Standard},
    {"SRC-IP-ASN", RuleShape::Standard},
    {"IP-CIDR", RuleShape::Standard},
    {"IP-CIDR6", RuleShape::Standard},
    {"SRC-IP-CIDR", RuleShape::Standard},
    {"IP-SUFFIX", RuleShape::Standard},
    {"SRC-IP-SUFFIX", RuleShape::Standard},
    {"SRC-PORT", RuleShape::Standard},
    {"DST-PORT", RuleShape::Standard},
    {"IN-PORT", RuleShape::Standard},
    {"DSCP", RuleShape::Standard},
    {"PROCESS-NAME", RuleShape::Standard},
    {"PROCESS-PATH", RuleShape::Standard},
    {"PROCESS-NAME-REGEX", RuleShape::Joined},
    {"PROCESS-PATH-REGEX", RuleShape::Joined},
    {"PROCESS-NAME-WILDCARD", RuleShape::Standard},
    {"PROCESS-PATH-WILDCARD", RuleShape::Standard},
    {"NETWORK", RuleShape::Standard},
    {"UID", RuleShape::Standard},
    {"IN-TYPE", RuleShape::Standard},
    {"IN-USER", RuleShape::Standard},
    {"IN-NAME", RuleShape::Standard},
    {"REMATCH-NAME", RuleShape::Standard},
    {"SUB-RULE", RuleShape::Joined},
    {"AND", RuleShape::Joined},
    {"OR", RuleShape::Joined},
    {"NOT", RuleShape::Joined},
    {"RULE-SET", RuleShape::Standard},
    {"MATCH", RuleShape::Match},
}};

constexpr std::array<std::string_view, 2> kRuleParameters = {"no-resolve", "src"};

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

// Gives at least one piece and keeps empty ones: "MATCH," becomes "MATCH" and "". The pieces are
// views into the line, so its text must outlive them.
std::vector<std::string_view> trimmed_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto comma = line.find(',');
    pieces.push_back(utf8::trim_white_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    line.remove_prefix(comma + 1);
  }
}

bool is_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty id would pass, so the caller draws a new one before asking.
bool is_valid_id(std::string_view id) {
  return id.size() <= kMaxUserRuleIdBytes && std::ranges::all_of(id, is_id_character);
}

}  // namespace

Result<ParsedUserRule> parse_user_rule_line(std::string_view line) {
  const std::vector<std::string_view> pieces = trimmed_pieces(line);
  const std::string type = upper_ascii(pieces.front());
  const auto known = std::ranges::find(kRuleTypes, std::string_view(type), &RuleType::word);
  if (known == kRuleTypes.end()) return fail(invalid(kUnsupportedRuleTypeText));

  ParsedUserRule parsed{.type = type, .content = {}, .target = {}};
  switch (known->shape) {
    case RuleShape::Match:
      if (pieces.size() != 2) return fail(invalid(kMatchShapeText));
      parsed.target = pieces[1];
      if (parsed.target.empty()) return fail(invalid(kEmptyContentOrTargetText));
      return parsed;
    case RuleShape::Joined:
      if (pieces.size() < 3) return fail(invalid(kJoinedShapeText));
      // AND,((A,b),(C,d)),Proxy is cut into six pieces; pieces 1 to 4 are joined back into
      // ((A,b),(C,d)) and the last is the target. Blanks around the inner commas are lost in this
      // content.
      for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (i > 1) parsed.content += ',';
        parsed.content += pieces[i];
      }
      parsed.target = pieces.back();
      break;
    case RuleShape::Standard:
      if (pieces.size() < 3) return fail(invalid(kStandardShapeText));
      // GEOIP,CN,DIRECT,no-resolve has its first parameter at index 3. The comparison is exact, so
      // NO-RESOLVE is refused, and so is the empty piece after a trailing comma.
      for (std::size_t i = 3; i < pieces.size(); ++i) {
        if (std::ranges::find(kRuleParameters, pieces[i]) == kRuleParameters.end()) {
          return fail(invalid(kStandardShapeText));
        }
      }
      parsed.content = pieces[1];
      parsed.target = pieces[2];
      break;
  }
  // MATCH has returned by now; its content is empty by design and would fail here.
  if (parsed.content.empty() || parsed.target.empty()) return fail(invalid(kEmptyContentOrTargetText));
  return parsed;
}

Result<std::vector<UserRule>> normalize_user_rules(const std::vector<UserRule>& rules) {
  if (rules.size() > kMaxUserRules) return fail(invalid(kTooManyRulesText));
  std::vector<UserRule> normal;
  normal.reserve(rules.size());
  std::set<std::string, std::less<>> seen_ids;
  std::size_t total = 0;
  for (std::size_t n = 1; const UserRule& entry : rules) {
    const std::string_view rule = utf8::trim_white_space(entry.rule);
    std::string id = entry.id.empty() ? Uuid::generate_v4().to_string() : entry.id;
    // The running total counts a newly drawn id as well, and the rule without its outer blanks.
    total += id.size() + rule.size() + entry.note.size();
    if (!is_valid_id(id) || seen_ids.contains(id)) {
      return fail(AppError::invalid_input(fmt::format("第 {} 条规则编号无效或重复", n)));
    }
    const bool note_has_nul = entry.note.find('\0') != std::string::npos;
    if (rule.size() > kMaxUserRuleBytes || entry.note.size() > kMaxUserRuleNoteBytes ||
        total > kMaxUserRulesTotalBytes || utf8::holds_control_character(rule) || note_has_nul) {
      return fail(AppError::invalid_input(fmt::format("第 {} 条规则或备注超过长度限制或包含控制字符", n)));
    }
    auto parsed = parse_user_rule_line(rule);
    if (!parsed) return fail(AppError::invalid_input(fmt::format("第 {} 条：{}", n, parsed.error().text)));
    // Only the type changes: whatever follows the first comma is kept as the user wrote it.
    const auto comma = rule.find(',');
    std::string stored = parsed->type;
    // A parsed line has at least two pieces, so the comma exists; substr would throw on npos.
    // "domain , a, DIRECT" is stored as "DOMAIN, a, DIRECT".
    stored += rule.substr(comma);
    // Has to come before the next line, which moves the id away.
    seen_ids.insert(id);
    normal.push_back(UserRule{.id = std::move(id), .enabled = entry.enabled, .rule = std::move(stored), .note = entry.note});
    ++n;
  }
  return normal;
}

}  // namespace brimvale::routing
