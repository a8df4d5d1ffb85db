/*
 * Pins the JSON forms of user rules and of the documents that hold them, in both directions.
 * Reading cases go through `run` as rows of reader, input and expected text, where the expected
 * text is either the value written back as JSON or the exact error message. Errors from `doc` rows
 * end with a line and column, those from `tree` rows carry no position. Writing cases compare
 * output texts, so key order, escapes and nulls all count. The last test covers the comparison of
 * rule lists.
 */
#include "records/user_rules.h"

#include <gtest/gtest.h>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using testing::Case;
using testing::doc;
using testing::run;
using testing::tree;

// Spelled exactly as the writer puts it, empty note included, so the same text serves as input and
// as expected output.
constexpr std::string_view kRule = R"({"id":"r1","enabled":true,"rule":"DOMAIN,a.example,DIRECT","note":""})";

// Splices both arguments in as raw JSON, so a row can pass malformed parts. The fixed prefix is 75
// characters long and the expected columns count from it: with `[]` for both lists the document is
// 91 characters, so the `x` after a space is character 93.
std::string document_with(std::string_view rules, std::string_view history) {
  return std::string(R"({"schemaVersion":1,"revision":4,"updatedAt":"2026-01-31T00:15:30Z","rules":)") +
         std::string(rules) + R"(,"history":)" + std::string(history) + "}";
}

// Dereferences the parse result unchecked, so the text has to be a valid RFC 3339 time.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// A rule reads from an object or from an array in key order. Only `note` may be left out, and it
// then reads as empty; an explicit null is refused, not treated as absent. Error columns point one
// character past what was consumed: `{"ID"` takes five characters, so the unknown key is reported
// at column 6.
TEST(UserRuleRead, KeysDefaultsAndRefusalsAlikeInDocumentsAndArguments) {
  const std::string read_back = std::string(kRule);
  run({
      {tree<UserRule>, R"({"id":"r1","enabled":true,"rule":"DOMAIN,a.example,DIRECT"})", read_back},
      {tree<UserRule>, R"(["r1",true,"DOMAIN,a.example,DIRECT"])", read_back},
      {doc<UserRule>, R"(["r1",true,"DOMAIN,a.example,DIRECT"])", read_back},
      {tree<UserRule>, R"(["r1",true])", "invalid length 2, expected struct UserRule with 4 elements"},
      {tree<UserRule>, R"(["r1",true,"x","n","extra"])", "invalid length 5, expected fewer elements in array"},
      {tree<UserRule>, R"({"id":"r1","enabled":true,"rule":"x","comment":"c"})",
       "unknown field `comment`, expected one of `id`, `enabled`, `rule`, `note`"},
      {doc<UserRule>, R"({"ID":"r1","enabled":true,"rule":"x"})",
       "unknown field `ID`, expected one of `id`, `enabled`, `rule`, `note` at line 1 column 6"},
      {tree<UserRule>, R"({"id":"r1","rule":"x"})", "missing field `enabled`"},
      {doc<UserRule>, R"({"id":"r1","enabled":true,"rule":"x","note":null})",
       "invalid type: null, expected a string at line 1 column 49"},
      {tree<UserRule>, R"({"id":"r1","enabled":"yes","rule":"x"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {tree<UserRule>, R"("r1")", R"(invalid type: string "r1", expected struct UserRule)"},
  });
}

// The error column stops at the end of the text: the brace that shows `history` missing is
// character 78 and the last one, so 78 is reported. Inside a history entry the closing brace is
// character 110 and more text follows, so the missing `createdAt` is reported at 111. For the
// widths, 4294967296 is one more than a u32 holds, while 18446744073709551615, the largest u64,
// has to come back digit for digit.
TEST(UserRulesDocumentRead, EveryLevelRefusesUnknownKeysAndKeepsIntegerWidths) {
  const std::string rule(kRule);
  // The offset is deliberate: 10:00 at +08:00 has to be written back as 02:00 in UTC.
  const std::string entry = R"({"id":"h1","createdAt":"2026-01-30T10:00:00+08:00","rules":[)" + rule + "]}";
  run({
      {doc<UserRulesDocument>, document_with("[" + rule + "]", "[" + entry + "]"),
       R"({"schemaVersion":1,"revision":4,"updatedAt":"2026-01-31T00:15:30Z","rules":[)" + rule +
           R"(],"history":[{"id":"h1","createdAt":"2026-01-30T02:00:00Z","rules":[)" + rule + "]}]}"},
      {doc<UserRulesDocument>, R"({"schemaVersion":1,"revision":4,"updatedAt":"2026-01-31T00:15:30Z","rules":[]})",
       "missing field `history` at line 1 column 78"},
      {doc<UserRulesDocument>, document_with("[]", "[]").insert(1, R"("extra":0,)"),
       "unknown field `extra`, expected one of `schemaVersion`, `revision`, `updatedAt`, `rules`, `history` at line 1 column 9"},
      {doc<UserRulesDocument>, document_with("[]", R"([{"id":"h","createdAt":"2026-01-31T00:00:00Z","rules":[{"id":"a","enabled":true,"rule":"x","x":1}]}])"),
       "unknown field `x`, expected one of `id`, `enabled`, `rule`, `note` at line 1 column 183"},
      {doc<UserRulesDocument>, document_with("[]", R"([{"id":"h","rules":[]}])"),
       "missing field `createdAt` at line 1 column 111"},
      {doc<UserRulesDocument>, R"({"schemaVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {doc<UserRulesDocument>, R"({"schemaVersion":1,"revision":18446744073709551615,"updatedAt":"2026-01-31T00:15:30Z","rules":[],"history":[]})",
       R"({"schemaVersion":1,"revision":18446744073709551615,"updatedAt":"2026-01-31T00:15:30Z","rules":[],"history":[]})"},
      {doc<UserRulesDocument>, R"({"rules":[],"rules":[]})", "duplicate field `rules` at line 1 column 20"},
      {doc<UserRulesDocument>, document_with("[]", "[]") + " x", "trailing characters at line 1 column 93"},
      {doc<UserRulesDocument>, document_with("[]", "[]") + "\n\t ", R"({"schemaVersion":1,"revision":4,"updatedAt":"2026-01-31T00:15:30Z","rules":[],"history":[]})"},
      {doc<UserRulesDocument>, document_with("[{\"id\":\"\xff\",\"enabled\":true,\"rule\":\"x\"}]", "[]"),
       "invalid unicode code point at line 1 column 85"},
  });
}

// Reading a document sets no upper limit at 1,000 rules, unlike `parse_user_rules_text`, which
// refuses the 1,001st. The rows also share the id `r`, so repeated ids pass here too.
TEST(UserRulesDocumentRead, CountsAreLeftToTheStore) {
  std::string rules = "[";
  // The first element gets no comma in front, since a leading one would make the array invalid
  // JSON.
  for (int i = 0; i < 1001; ++i) rules += std::string(i ? "," : "") + R"(["r",true,"MATCH,DIRECT"])";
  rules += "]";
  auto read = deserialize_user_rules_document(document_with(rules, "[]"));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->rules.size(), 1001u);
}

// Here every key may be missing, so even `{}` and `[]` read, with `enabled` true and the texts
// empty. Leaving a key out is the only way to get its default: null and the string "true" are
// refused, and so is `rule`, which belongs to `UserRule` alone.
TEST(TextMetadataRead, AbsentKeysTakeFixedValuesAndOthersAreRefused) {
  run({
      {doc<TextMetadata>, "{}", R"({"id":"","enabled":true,"note":""})"},
      {doc<TextMetadata>, "[]", R"({"id":"","enabled":true,"note":""})"},
      {doc<TextMetadata>, R"(["a",false])", R"({"id":"a","enabled":false,"note":""})"},
      {doc<TextMetadata>, R"({"note":"n","enabled":false,"id":"a"})", R"({"id":"a","enabled":false,"note":"n"})"},
      {doc<TextMetadata>, R"({"id":"a","rule":"x"})",
       "unknown field `rule`, expected one of `id`, `enabled`, `note` at line 1 column 17"},
      {doc<TextMetadata>, R"({"enabled":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 18)"},
      {doc<TextMetadata>, R"({"id":null})", "invalid type: null, expected a string at line 1 column 11"},
  });
}

TEST(UserRulesJson, GoldenFormsAndRoundTrip) {
  // The note mixes non-ASCII text, a line feed and quotes: the first has to stay as it is in the
  // output, the other two have to be escaped.
  const UserRule rule{"r1", true, "DOMAIN-SUFFIX,example.com,Proxy", "工作\n\"quoted\""};
  // One time has a fraction and one has none, to show that `.250` keeps its three digits and whole
  // seconds get no fraction.
  const UserRulesDocument document{
      1, 7, at("2026-01-31T00:15:30.250Z"), {rule},
      {UserRulesRevision{"h1", at("2026-01-30T12:00:00Z"), {rule, UserRule{"r2", false, "MATCH,DIRECT", ""}}}}};
  EXPECT_EQ(to_pretty_json(to_json_value(document)),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 7,\n"
            "  \"updatedAt\": \"2026-01-31T00:15:30.250Z\",\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"r1\",\n"
            "      \"enabled\": true,\n"
            "      \"rule\": \"DOMAIN-SUFFIX,example.com,Proxy\",\n"
            "      \"note\": \"工作\\n\\\"quoted\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"history\": [\n"
            "    {\n"
            "      \"id\": \"h1\",\n"
            "      \"createdAt\": \"2026-01-30T12:00:00Z\",\n"
            "      \"rules\": [\n"
            "        {\n"
            "          \"id\": \"r1\",\n"
            "          \"enabled\": true,\n"
            "          \"rule\": \"DOMAIN-SUFFIX,example.com,Proxy\",\n"
            "          \"note\": \"工作\\n\\\"quoted\\\"\"\n"
            "        },\n"
            "        {\n"
            "          \"id\": \"r2\",\n"
            "          \"enabled\": false,\n"
            "          \"rule\": \"MATCH,DIRECT\",\n"
            "          \"note\": \"\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  // The comparison above covers writing only; these calls add the way back for the document, a
  // single rule and the metadata.
  testing::expect_reads_back(document);
  testing::expect_reads_back(rule);
  testing::expect_reads_back(TextMetadata{"r9", false, "n"});
}

// A history entry in the view carries a rule count in place of the rules themselves. One
// microsecond past the second is written with all six digits, and a missing routing mode stays in
// the output as null.
TEST(UserRulesJson, ViewsAreCompactWithNullForNoActiveProfile) {
  UserRulesView view{3, {UserRule{"r1", true, "MATCH,DIRECT", ""}},
                     {UserRulesHistoryEntry{"h1", at("2026-01-30T12:00:00.000001Z"), 2}},
                     {"DIRECT", "Proxy"}, {"w"}, std::nullopt};
  EXPECT_EQ(to_compact_json(to_json_value(view)),
            R"({"revision":3,"rules":[{"id":"r1","enabled":true,"rule":"MATCH,DIRECT","note":""}],)"
            R"("history":[{"id":"h1","createdAt":"2026-01-30T12:00:00.000001Z","count":2}],)"
            R"("targets":["DIRECT","Proxy"],"warnings":["w"],"routingMode":null})");
  // `routingMode` is the last key, so checking the end of the text is enough to see the null
  // replaced.
  view.routing_mode = RoutingMode::Global;
  EXPECT_TRUE(to_compact_json(to_json_value(view)).ends_with(R"("routingMode":"global"})"));

  // An empty list is written as `[]`, not left out. The expected text is a raw literal, so its
  // `\n` is the two-character JSON escape of the line feed in the preview.
  const UserRulesValidation validation{false, {"e1", "e2"}, {}, {UserRule{"a", false, "x", "n"}}, "rules:\n- x"};
  EXPECT_EQ(to_compact_json(to_json_value(validation)),
            R"({"valid":false,"errors":["e1","e2"],"warnings":[],)"
            R"("normalizedRules":[{"id":"a","enabled":false,"rule":"x","note":"n"}],"preview":"rules:\n- x"})");
}

// Order and length count as well as content: swapped rules differ, and so does a list that merely
// starts with the other one.
TEST(UserRuleListsEqual, ComparesEveryKeyPositionByPosition) {
  const UserRule a{"a", true, "MATCH,DIRECT", ""};
  const UserRule b{"b", true, "DOMAIN,x,Proxy", "n"};
  UserRule a_disabled = a;
  a_disabled.enabled = false;
  UserRule a_noted = a;
  // A single space against an empty note must count as a difference, which shows that notes are
  // not trimmed before comparing.
  a_noted.note = " ";
  struct Row {
    std::vector<UserRule> left, right;
    bool equal;
  };
  const Row rows[] = {
      {{}, {}, true},
      {{a, b}, {a, b}, true},
      {{a, b}, {b, a}, false},
      {{a}, {a_disabled}, false},
      {{a}, {a_noted}, false},
      {{a}, {a, a}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(user_rule_lists_equal(row.left, row.right), row.equal);
}

}  // namespace
}  // namespace brimvale
