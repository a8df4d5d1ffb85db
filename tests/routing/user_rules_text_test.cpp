// Reading pasted rule text: the form chosen by the first significant line, the YAML shapes accepted,
// the metadata lines and their pairing with rules, the limits, and the round trip of the text form
// the page writes.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_rule_grammar.h"
#include "routing/user_rules_text.h"
#include "util/uuid.h"

namespace brimvale::routing {
namespace {

// A rule as the reader should give it; an empty id stands for a newly drawn one.
struct Expected {
  // Left empty, it makes the test check only that the reader supplied a well-formed UUID, since a
  // drawn id cannot be known in advance.
  std::string id;
  bool enabled = true;
  std::string rule;
  std::string note;
};

// A row sets either `refusal` or `rules`. A text that reads as no rules at all has neither, which
// is a success with an empty list.
struct TextCase {
  std::string name;
  std::string text;
  std::optional<std::string> refusal;  // the InvalidInput text, or none when the text reads
  std::vector<Expected> rules = {};
};

// Ends with a line feed, so the rule it describes can be appended directly.
std::string meta(std::string_view json) { return std::string(kRuleMetadataMarker) + " " + std::string(json) + "\n"; }

std::string repeated(std::string_view line, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += line;
  return text;
}

// `rule_line` followed by one comment line that pads the text to exactly `bytes`.
std::string padded_to(std::size_t bytes, std::string_view rule_line) {
  // `bytes` has to be at least the length of the rule line plus two, as the subtraction is
  // unsigned and would wrap. For the 23-character rule and 524,288 bytes, 25 are already there and
  // 524,263 are added.
  std::string text = std::string(rule_line) + "\n#";
  text.append(bytes - text.size(), 'x');
  return text;
}

// Has to build the same rule texts as `numbered_lines`, which supplies the input for this expected
// list; both count from r0.
std::vector<Expected> numbered_rules(std::size_t count) {
  std::vector<Expected> rules;
  for (std::size_t i = 0; i < count; ++i) rules.push_back({"", true, "DOMAIN,r" + std::to_string(i) + ".example,DIRECT", ""});
  return rules;
}

std::string numbered_lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "DOMAIN,r" + std::to_string(i) + ".example,DIRECT\n";
  return text;
}

// Runs each text through `parse_user_rules_text` and compares either the exact refusal or the
// whole list. Refusals that name a rule count from 1, and type names come back in upper case
// whatever the input used.
TEST(UserRulesText, FormsShapesMetadataAndLimits) {
  const std::string one = "DOMAIN,a.example,DIRECT";
  // Some rows depend on which check wins. A text starting with a plain rule stays plain, so its
  // later `---` is no YAML marker but a line that is no rule, and with metadata present the
  // one-per-line refusal comes before the type refusal. For the line limit a final line feed opens
  // no further line: one rule and 3,019 comments make 3,020 lines and read, while one more `#`
  // without a line feed is refused. The 1,001 rules stay below that limit, so the refusal is about
  // the number of rules.
  const TextCase cases[] = {
      // The forms.
      {"one plain line", "  domain-suffix,example.com,DIRECT  \n", std::nullopt,
       {{"", true, "DOMAIN-SUFFIX,example.com,DIRECT", ""}}},
      {"plain lines with comments, blanks and CRLF", "# mine\r\n\r\nDOMAIN,a.example,DIRECT\r\n  # more\r\nmatch,REJECT",
       std::nullopt, {{"", true, "DOMAIN,a.example,DIRECT", ""}, {"", true, "MATCH,REJECT", ""}}},
      {"comments and blanks only", "# nothing\n\n   \n#\n", std::nullopt, {}},
      {"empty text", "", std::nullopt, {}},
      {"a dash and a space read YAML", "- DOMAIN,a.example,DIRECT\n- 'ip-cidr,10.0.0.0/8,REJECT,no-resolve'\n",
       std::nullopt, {{"", true, one, ""}, {"", true, "IP-CIDR,10.0.0.0/8,REJECT,no-resolve", ""}}},
      {"a lone rules key", "# pasted\nrules:\n  - DOMAIN,a.example,DIRECT\n  - MATCH,DIRECT\n", std::nullopt,
       {{"", true, one, ""}, {"", true, "MATCH,DIRECT", ""}}},
      {"a flow sequence", "[\"DOMAIN,a.example,DIRECT\"]", std::nullopt, {{"", true, one, ""}}},
      {"a document start", "---\n- DOMAIN,a.example,DIRECT\n", std::nullopt, {{"", true, one, ""}}},
      {"a flow mapping", "{rules: [\"DOMAIN,a.example,DIRECT\"]}", std::nullopt, {{"", true, one, ""}}},
      {"a dash without a space is plain", "-DOMAIN,a.example,DIRECT", "第 1 条：不支持的规则类型"},
      // YAML refusals.
      {"unreadable YAML", "- [unclosed\n", std::string(kRulesYamlUnreadableText)},
      {"a whole configuration", "rules:\n  - MATCH,DIRECT\nproxies: []\n", std::string(kRulesYamlWholeConfigText)},
      {"a scalar document", "---\n42\n", std::string(kRulesYamlWholeConfigText)},
      {"an empty document", "---\n", std::string(kRulesYamlWholeConfigText)},
      {"a lone rules key holding a number", "rules: 5\n", std::string(kRulesYamlLoneKeyText)},
      {"a lone key that is not rules", "{proxies: []}", std::string(kRulesYamlLoneKeyText)},
      {"a number element", "- DOMAIN,a.example,DIRECT\n- 123\n", std::string(kRulesYamlItemText)},
      {"a boolean element", "- true\n", std::string(kRulesYamlItemText)},
      {"a null element", "- null\n", std::string(kRulesYamlItemText)},
      {"a nested list element", "- [DOMAIN]\n", std::string(kRulesYamlItemText)},
      {"a quoted number is a string", "- '123'\n", "第 1 条：不支持的规则类型"},
      {"two documents", "- DOMAIN,a.example,DIRECT\n---\n- DOMAIN,b.example,DIRECT\n",
       std::string(kRulesYamlManyDocumentsText)},
      {"a second empty document", "---\n- DOMAIN,a.example,DIRECT\n---\n", std::string(kRulesYamlManyDocumentsText)},
      {"an end marker only", "- DOMAIN,a.example,DIRECT\n...\n", std::nullopt, {{"", true, one, ""}}},
      // The grammar and the normal form through the reader.
      {"unknown type", "HOST,a.example,DIRECT", "第 1 条：不支持的规则类型"},
      {"standard shape", one + "\nDOMAIN,b.example", "第 2 条：" + std::string(kStandardShapeText)},
      {"joined shape", "AND,REJECT", "第 1 条：" + std::string(kJoinedShapeText)},
      {"empty target", "DOMAIN,a.example, ", "第 1 条：" + std::string(kEmptyContentOrTargetText)},
      {"match shape", "MATCH,DIRECT,no-resolve", "第 1 条：" + std::string(kMatchShapeText)},
      {"control character in a rule", "DOMAIN,a\x7f.example,DIRECT", "第 1 条规则或备注超过长度限制或包含控制字符"},
      {"note too long", meta(nlohmann::json{{"note", std::string(513, 'n')}}.dump()) + one,
       "第 1 条规则或备注超过长度限制或包含控制字符"},
      {"bad id", meta(R"({"id":"has space"})") + one, "第 1 条规则编号无效或重复"},
      {"repeated id", meta(R"({"id":"same"})") + one + "\n" + meta(R"({"id":"same"})") + "MATCH,DIRECT",
       "第 2 条规则编号无效或重复"},
      // Metadata.
      {"metadata for every rule", meta(R"({"id":"r-1","enabled":false,"note":"旧规则"})") + one + "\n\n" +
                                      meta(R"({"id":"r_2"})") + "MATCH,DIRECT\n",
       std::nullopt, {{"r-1", false, one, "旧规则"}, {"r_2", true, "MATCH,DIRECT", ""}}},
      {"metadata for some rules", one + "\n" + meta(R"({"note":"n"})") + "MATCH,DIRECT\n", std::nullopt,
       {{"", true, one, ""}, {"", true, "MATCH,DIRECT", "n"}}},
      {"metadata in YAML", "rules:\n  " + meta(R"({"id":"y1","enabled":false})") + "  - DOMAIN,a.example,DIRECT\n",
       std::nullopt, {{"y1", false, one, ""}}},
      {"metadata line alone", meta(R"({"id":"x"})"), std::string(kRuleMetadataWithoutRulesText)},
      {"two metadata lines for one rule", meta("{}") + meta("{}") + one, std::string(kRuleMetadataRepeatedText)},
      {"metadata after the last rule", one + "\n" + meta("{}"), std::string(kRuleMetadataAtEndText)},
      {"metadata JSON broken", meta(R"({"id":)") + one, std::string(kRuleMetadataInvalidText)},
      {"metadata with an unknown key", meta(R"({"id":"a","tag":1})") + one, std::string(kRuleMetadataInvalidText)},
      {"metadata of the wrong type", meta(R"({"enabled":"no"})") + one, std::string(kRuleMetadataInvalidText)},
      {"metadata with two rules on one line", meta("{}") + "rules: ['DOMAIN,a.example,DIRECT', 'MATCH,DIRECT']\n",
       std::string(kRuleMetadataOnePerLineText)},
      {"metadata with a rule line that is no rule", "DOMAIN,a.example,DIRECT\n---\n" + meta("{}") + "MATCH,DIRECT",
       std::string(kRuleMetadataOnePerLineText)},
      // Limits.
      {"524,288 bytes", padded_to(524288, one), std::nullopt, {{"", true, one, ""}}},
      {"524,289 bytes", padded_to(524289, one), std::string(kRulesTextTooLongText)},
      {"3,020 lines", one + "\n" + repeated("#\n", 3019), std::nullopt, {{"", true, one, ""}}},
      {"3,021 lines", one + "\n" + repeated("#\n", 3020), std::string(kRulesTextTooLongText)},
      {"3,021 lines without a final line feed", one + "\n" + repeated("#\n", 3019) + "#", std::string(kRulesTextTooLongText)},
      {"1,000 rules", numbered_lines(1000), std::nullopt, numbered_rules(1000)},
      {"1,001 rules", numbered_lines(1001), std::string(kTooManyRulesText)},
  };
  for (const TextCase& c : cases) {
    // Names the row in every failure message, since all of them share the same checks below.
    SCOPED_TRACE(c.name);
    const auto read = parse_user_rules_text(c.text);
    if (c.refusal) {
      ASSERT_FALSE(read.has_value());
      // Compares the whole error, so a matching text under another error kind would still fail.
      EXPECT_EQ(read.error(), AppError::invalid_input(*c.refusal));
      continue;
    }
    // The ASSERT forms guard the dereference and the indexing below. They leave the test function,
    // so after such a failure the remaining rows do not run.
    ASSERT_TRUE(read.has_value()) << read.error().text;
    ASSERT_EQ(read->size(), c.rules.size());
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      const Expected& want = c.rules[i];
      const UserRule& got = (*read)[i];
      if (want.id.empty()) {
        EXPECT_TRUE(Uuid::parse(got.id).has_value()) << got.id;
        // 36 is the hyphenated form, 32 hex digits and four hyphens, so any other spelling the
        // parser might accept would fail here.
        EXPECT_EQ(got.id.size(), 36U);
      } else {
        EXPECT_EQ(got.id, want.id);
      }
      EXPECT_EQ(got.enabled, want.enabled) << i;
      EXPECT_EQ(got.rule, want.rule) << i;
      EXPECT_EQ(got.note, want.note) << i;
    }
  }
}

// The text the page's editor writes for a list: per rule its metadata line and the rule, the blocks
// joined by an empty line.
std::string page_text(const std::vector<UserRule>& rules) {
  std::string text;
  for (const UserRule& rule : rules) {
    // Adds the separator before every block but the first, so the text neither starts nor ends
    // with blank lines.
    if (!text.empty()) text += "\n\n";
    // The ordered type writes the keys as `id`, `enabled`, `note` instead of sorting them.
    const nlohmann::ordered_json metadata = {{"id", rule.id}, {"enabled", rule.enabled}, {"note", rule.note}};
    // `dump` without an indent gives a single line and escapes line feeds inside the note. That
    // keeps the metadata on the one line directly above its rule, even for a note of several
    // lines.
    text += std::string(kRuleMetadataMarker) + " " + metadata.dump() + "\n" + rule.rule;
  }
  return text;
}

// Every rule has its own id, so none is drawn and the lists can be compared exactly. The notes
// hold what could get lost or be misread: quotes, a line feed, a tab, the control character 0x01,
// outer spaces and text that looks like a marker. A control character inside a rule is refused, as
// the table above shows, but in these notes they have to survive.
TEST(UserRulesText, ThePagesTextFormReadsBackAsTheSameList) {
  const std::vector<UserRule> lists[] = {
      {{"a", true, "DOMAIN-SUFFIX,example.com,DIRECT", ""},
       {"b-2", false, "PROCESS-NAME,curl,REJECT", "停用：\"引号\" 与 # 号\n第二行\t制表\x01"},
       {"c_3", false, "AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", "  spaces kept  "},
       {"d", true, "MATCH,DIRECT", "# mihomo-codex-rule: not a marker inside a note"}},
      {{"only", false, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", ""}},
  };
  for (const auto& rules : lists) {
    const auto read = parse_user_rules_text(page_text(rules));
    ASSERT_TRUE(read.has_value()) << read.error().text;
    // Compares id, enabled state, rule and note in order, so a change to any of them on the way
    // through the text shows up.
    EXPECT_EQ(*read, rules);
  }
}

}  // namespace
}  // namespace brimvale::routing
