// The rule line grammar and the normal form of rule lists.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/user_rule_grammar.h"
#include "util/uuid.h"

namespace brimvale::routing {
namespace {

struct LineCase {
  std::string_view line;
  std::string_view type;     // empty: refused
  std::string_view content;  // or the refusal's text
  std::string_view target;
};

TEST(UserRuleLine, ShapesOfTheThreeKindsAndTheirRefusals) {
  // Fields are split at commas and trimmed, U+3000 included, and the middle ones are joined again
  // with plain commas. That is why the regex {1, 3} comes back as {1,3}. It also separates two
  // near twins: "OR, ,Proxy" has one empty middle field and is refused as empty, while "OR, ,
  // ,Proxy" has two, which join to a single comma and pass. Types match in either case, but
  // options do not: no-resolve may even repeat, yet No-Resolve is refused. The dotted İ is not
  // folded to I.
  const LineCase cases[] = {
      {"domain-suffix, example.com ,DIRECT", "DOMAIN-SUFFIX", "example.com", "DIRECT"},
      {"IP-CIDR,10.0.0.0/8,Proxy,no-resolve,src,no-resolve", "IP-CIDR", "10.0.0.0/8", "Proxy"},
      {"\u3000GEOIP,CN,DIRECT\u3000", "GEOIP", "CN", "DIRECT"},
      {"DOMAIN-REGEX,^a{1, 3}\\.com$,Proxy", "DOMAIN-REGEX", "^a{1,3}\\.com$", "Proxy"},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", "AND", "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT"},
      {"match,Final", "MATCH", "", "Final"},
      {"DOMAIN,a.com,Proxy,No-Resolve", "", kStandardShapeText, ""},
      {"DOMAIN,a.com", "", kStandardShapeText, ""},
      {"DOMAIN, ,Proxy", "", kEmptyContentOrTargetText, ""},
      {"DOMAIN,a.com, ", "", kEmptyContentOrTargetText, ""},
      {"NOT,Proxy", "", kJoinedShapeText, ""},
      {"OR, ,Proxy", "", kEmptyContentOrTargetText, ""},
      {"OR, , ,Proxy", "OR", ",", "Proxy"},
      {"MATCH,a,b", "", kMatchShapeText, ""},
      {"MATCH, ", "", kEmptyContentOrTargetText, ""},
      {"HOST,a.com,Proxy", "", kUnsupportedRuleTypeText, ""},
      {",a.com,Proxy", "", kUnsupportedRuleTypeText, ""},
      {"DOMAİN,a.com,Proxy", "", kUnsupportedRuleTypeText, ""},
  };
  for (const LineCase& c : cases) {
    const auto parsed = parse_user_rule_line(c.line);
    if (c.type.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.line;
      EXPECT_EQ(parsed.error(), AppError::invalid_input(std::string(c.content))) << c.line;
      // A refused line holds no value, so the field checks below must be skipped.
      continue;
    }
    // The streamed text is evaluated just when the assertion fails, so error() is not called on a
    // successful parse.
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error().text;
    EXPECT_EQ(parsed->type, c.type) << c.line;
    EXPECT_EQ(parsed->content, c.content) << c.line;
    EXPECT_EQ(parsed->target, c.target) << c.line;
  }
}

UserRule rule(std::string id, std::string text, std::string note = "") {
  return UserRule{.id = std::move(id), .enabled = true, .rule = std::move(text), .note = std::move(note)};
}

TEST(UserRuleNormalForm, TrimsRaisesTheTypeOnlyAndDrawsMissingIds) {
  const auto normal = normalize_user_rules({rule("a_1", "  domain-keyword , ai ,Proxy  ", "n"), rule("", "match,Final")});
  ASSERT_TRUE(normal.has_value()) << normal.error().text;
  ASSERT_EQ(normal->size(), 2U);
  // Unlike the parser's content field, the stored rule keeps the spaces around ai; the outer
  // spaces and those around the type go.
  EXPECT_EQ((*normal)[0], rule("a_1", "DOMAIN-KEYWORD, ai ,Proxy", "n"));
  EXPECT_EQ((*normal)[1].rule, "MATCH,Final");
  // The drawn id is random, so it is checked by its form: a version 4 UUID that prints back to the
  // same spelling.
  const auto drawn = Uuid::parse((*normal)[1].id);
  ASSERT_TRUE(drawn.has_value());
  EXPECT_EQ(drawn->version(), 4);
  EXPECT_EQ((*normal)[1].id, drawn->to_string());
  // The normal form is its own normal form.
  EXPECT_EQ(normalize_user_rules(*normal), *normal);
}

TEST(UserRuleNormalForm, TheFirstBadEntryFailsTheListByItsPosition) {
  // The 13 bytes are "DOMAIN," (7) and ",Proxy" (6), which makes the rule exactly 4096 bytes; the
  // case that appends x reaches 4097.
  const std::string long_rule = "DOMAIN," + std::string(4096 - 13, 'a') + ",Proxy";
  struct Case {
    std::vector<UserRule> rules;
    std::string_view text;
  };
  // Positions start at 1. A tab is refused inside a rule, though a note may hold one, and U+0085
  // counts as a control character as well. The explicit length 3 keeps the NUL in the note;
  // without it the string would end at x. In the last case the line grammar's own refusal follows
  // the position.
  const Case cases[] = {
      {{rule("x", "MATCH,A"), rule("x", "MATCH,B")}, "第 2 条规则编号无效或重复"},
      {{rule("bad id", "MATCH,A")}, "第 1 条规则编号无效或重复"},
      {{rule(std::string(129, 'i'), "MATCH,A")}, "第 1 条规则编号无效或重复"},
      {{rule("a", "DOMAIN,a\tb,Proxy")}, "第 1 条规则或备注超过长度限制或包含控制字符"},
      {{rule("a", "DOMAIN,a\u0085b,Proxy")}, "第 1 条规则或备注超过长度限制或包含控制字符"},
      {{rule("a", "MATCH,A", std::string("x\0y", 3))}, "第 1 条规则或备注超过长度限制或包含控制字符"},
      {{rule("a", "MATCH,A", std::string(513, 'n'))}, "第 1 条规则或备注超过长度限制或包含控制字符"},
      {{rule("a", long_rule + "x")}, "第 1 条规则或备注超过长度限制或包含控制字符"},
      {{rule("a", "MATCH,A"), rule("b", "HOST,a,Proxy")}, "第 2 条：不支持的规则类型"},
  };
  for (const Case& c : cases) {
    const auto normal = normalize_user_rules(c.rules);
    ASSERT_FALSE(normal.has_value()) << c.text;
    EXPECT_EQ(normal.error(), AppError::invalid_input(std::string(c.text)));
  }
  // The limits themselves pass: a 4,096-byte rule, a 512-byte note with a tab in it.
  EXPECT_TRUE(normalize_user_rules({rule("a", long_rule, std::string(511, 'n') + "\t")}).has_value());
}

TEST(UserRuleNormalForm, ListLimitsCountEveryEntry) {
  // Empty ids do not collide as duplicates, so a thousand copies of one entry test nothing but the
  // count.
  std::vector<UserRule> many(1000, rule("", "MATCH,A"));
  EXPECT_TRUE(normalize_user_rules(many).has_value());
  many.push_back(rule("", "MATCH,A"));
  EXPECT_EQ(normalize_user_rules(many).error(), AppError::invalid_input(std::string(kTooManyRulesText)));
  // 810 entries of 647 bytes each (128-byte id, "MATCH,A", 512-byte note) and one of 218 bytes make
  // exactly 512 KiB; one byte more is over, and the entry that crosses the line is named.
  std::vector<UserRule> big;
  for (int i = 0; i < 810; ++i) {
    // Starting at 1000 keeps the number four digits wide, so each id is distinct and exactly 128
    // bytes, the longest length that passes.
    big.push_back(rule(std::string(124, 'i') + std::to_string(1000 + i), "MATCH,A", std::string(512, 'n')));
  }
  big.push_back(rule("z", "MATCH,A", std::string(210, 'n')));
  EXPECT_TRUE(normalize_user_rules(big).has_value());
  // At 211 bytes the note is far below its own limit, so only the running total can refuse this
  // entry, with the same text as a single oversized field.
  big.back().note += "n";
  EXPECT_EQ(normalize_user_rules(big).error(),
            AppError::invalid_input("第 811 条规则或备注超过长度限制或包含控制字符"));
}

}  // namespace
}  // namespace brimvale::routing
