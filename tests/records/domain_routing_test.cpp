/*
 * Checks how domain-routing records are read from JSON and written back. The read tables pair an
 * input with the text it must give: the record written out again in compact form, or the exact
 * error. Expected outputs therefore list keys in the writer's order, with omitted optional keys
 * filled in. Selection goes through the tree reader and is compared as a value, and its errors
 * carry no line or column. The last test fixes the written form itself and checks that a written
 * record reads back equal.
 */
#include "records/domain_routing.h"

#include <gtest/gtest.h>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using domain_route::Document;
using domain_route::Policy;
using domain_route::Preset;
using domain_route::Selection;
using testing::doc;
using testing::run;
using testing::tree_record;

// Leaves out `tools` and `customDomains` on purpose, so reading it exercises both defaults.
// kDraftRead is the same policy after a read and a write, with the two lists present and empty, so
// the two constants must change together.
constexpr std::string_view kDraft = R"({"domains":["*.openai.com"],"target":"AI"})";
constexpr std::string_view kDraftRead = R"({"domains":["*.openai.com"],"target":"AI","tools":[],"customDomains":[]})";

// Closes the object itself, so rest is either empty or starts with a comma. The fixed head is 56
// characters and kDraft 42, which puts that comma at column 99. Changing either text shifts the
// columns expected in the errors below.
std::string document(std::string_view rest) {
  return std::string(R"({"schemaVersion":1,"revision":2,"enabled":false,"draft":)") + std::string(kDraft) +
         std::string(rest) + "}";
}

// Absent `tools` and `customDomains` become empty lists, but an explicit null for `tools` is
// refused. Keys are case-sensitive, so `Tools` is unknown. Errors point at the character after the
// offending piece, or at the last one when the input ends there: `"Tools"` fills columns 29 to 35
// and is reported at 36, while the missing `target` is reported at 14, the closing brace.
TEST(DomainRouteRead, PolicyAndDocumentKeysDefaultsAndRefusals) {
  // An absent `applied` and an explicit null must both give this same text, because the writer
  // puts out the key with null rather than dropping it.
  const std::string read_back =
      std::string(R"({"schemaVersion":1,"revision":2,"enabled":false,"draft":)") + std::string(kDraftRead) + R"(,"applied":null})";
  run({
      {doc<Policy>, std::string(kDraft), std::string(kDraftRead)},
      {doc<Policy>, R"([["a.example"],"AI"])", R"({"domains":["a.example"],"target":"AI","tools":[],"customDomains":[]})"},
      {doc<Policy>, R"({"domains":[]})", "missing field `target` at line 1 column 14"},
      {doc<Policy>, R"({"domains":[],"target":"AI","tools":null})", "invalid type: null, expected a sequence at line 1 column 41"},
      {doc<Policy>, R"({"domains":[1],"target":"AI"})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {doc<Policy>, R"({"domains":[],"target":"AI","Tools":[]})",
       "unknown field `Tools`, expected one of `domains`, `target`, `tools`, `customDomains` at line 1 column 36"},
      {doc<Document>, document(""), read_back},
      {doc<Document>, document(R"(,"applied":null)"), read_back},
      {doc<Document>, document(R"(,"applied":{"domains":[],"target":"DIRECT","tools":["claude"]})"),
       std::string(R"({"schemaVersion":1,"revision":2,"enabled":false,"draft":)") + std::string(kDraftRead) +
           R"(,"applied":{"domains":[],"target":"DIRECT","tools":["claude"],"customDomains":[]}})"},
      {doc<Document>, R"({"schemaVersion":1,"revision":2,"enabled":false})", "missing field `draft` at line 1 column 48"},
      {doc<Document>, document(R"(,"note":"")"),
       "unknown field `note`, expected one of `schemaVersion`, `revision`, `enabled`, `draft`, `applied` at line 1 column 106"},
      // The array form must write `applied` out, null allowed.
      {doc<Document>, std::string(R"([1,2,true,)") + std::string(kDraft) + ",null]",
       std::string(R"({"schemaVersion":1,"revision":2,"enabled":true,"draft":)") + std::string(kDraftRead) + R"(,"applied":null})"},
      {doc<Document>, std::string(R"([1,2,true,)") + std::string(kDraft) + "]",
       "invalid length 4, expected struct Document with 5 elements at line 1 column 53"},
      {doc<Document>, "null", "invalid type: null, expected struct Document at line 1 column 4"},
  });
}

// Presets have no defaulted `sources`: leaving it out is an error, although an empty list is
// accepted. In array form a sixth element is refused as trailing characters at column 21, where
// the surplus `"x"` begins. An object in place of the outer list is refused at its opening brace.
TEST(DomainRouteRead, PresetRegistryIsAListOfStrictPresets) {
  run({
      {doc<std::vector<Preset>>, R"([{"id":"openai","name":"OpenAI","domains":["openai.com"],"note":"n","sources":["https://s"]}])",
       R"([{"id":"openai","name":"OpenAI","domains":["openai.com"],"note":"n","sources":["https://s"]}])"},
      {doc<std::vector<Preset>>, "[]", "[]"},
      {doc<std::vector<Preset>>, R"([{"id":"openai","name":"OpenAI","domains":[],"note":"n"}])",
       "missing field `sources` at line 1 column 57"},
      {doc<std::vector<Preset>>, R"([["a","A",[],"n",[],"x"]])", "trailing characters at line 1 column 21"},
      {doc<std::vector<Preset>>, R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

// Unlike Policy, Selection gives its lists no default, so an object without `customDomains` fails
// and so does an array of two elements. `domains` belongs to Policy and is refused here as
// unknown.
TEST(SelectionRead, AllThreeKeysAreRequiredAndNoOtherIsAllowed) {
  const Selection full{{"openai", "claude"}, {"x.example"}, "AI"};
  // Holds a value or an error text, so one loop can check accepted and refused inputs alike. The
  // input is also passed along as the label of its row.
  struct Row {
    std::string input;
    std::expected<Selection, std::string> expected;
  };
  const Row rows[] = {
      {R"({"tools":["openai","claude"],"customDomains":["x.example"],"target":"AI"})", full},
      {R"([["openai","claude"],["x.example"],"AI"])", full},
      {R"([["openai"],[]])", std::unexpected("invalid length 2, expected struct Selection with 3 elements")},
      {R"({"tools":[],"target":"AI"})", std::unexpected("missing field `customDomains`")},
      {R"({"tools":[],"customDomains":[],"target":"AI","domains":[]})",
       std::unexpected("unknown field `domains`, expected one of `tools`, `customDomains`, `target`")},
      {R"({"tools":[],"customDomains":[],"target":null})",
       std::unexpected("invalid type: null, expected a string")},
  };
  for (const auto& row : rows) testing::expect_read(tree_record<Selection>(row.input), row.expected, row.input);
}

TEST(DomainRouteJson, GoldenFormsAndRoundTrip) {
  // Draft and applied differ in each field, and each has one empty list, so swapped policies or
  // swapped lists would show up in the golden text.
  const Document stored{1, 5, true, Policy{{"*.openai.com", "chatgpt.com"}, "AI", {"openai"}, {}},
                        Policy{{"claude.ai"}, "DIRECT", {}, {"claude.ai"}}};
  EXPECT_EQ(to_pretty_json(to_json_value(stored)),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 5,\n"
            "  \"enabled\": true,\n"
            "  \"draft\": {\n"
            "    \"domains\": [\n"
            "      \"*.openai.com\",\n"
            "      \"chatgpt.com\"\n"
            "    ],\n"
            "    \"target\": \"AI\",\n"
            "    \"tools\": [\n"
            "      \"openai\"\n"
            "    ],\n"
            "    \"customDomains\": []\n"
            "  },\n"
            "  \"applied\": {\n"
            "    \"domains\": [\n"
            "      \"claude.ai\"\n"
            "    ],\n"
            "    \"target\": \"DIRECT\",\n"
            "    \"tools\": [],\n"
            "    \"customDomains\": [\n"
            "      \"claude.ai\"\n"
            "    ]\n"
            "  }\n"
            "}");
  testing::expect_reads_back(stored);
  // Covers the other end of the range: revision 0, an empty policy and no applied policy, which
  // must come back as absent and not as an empty Policy.
  testing::expect_reads_back(Document{2, 0, false, Policy{}, std::nullopt});
  const Preset preset{"gemini", "Gemini", {"gemini.google.com"}, "不含 Google 账户登录", {"https://a", "https://b"}};
  EXPECT_EQ(to_compact_json(to_json_value(preset)),
            R"({"id":"gemini","name":"Gemini","domains":["gemini.google.com"],"note":"不含 Google 账户登录","sources":["https://a","https://b"]})");
  testing::expect_reads_back(preset);
}

}  // namespace
}  // namespace brimvale
