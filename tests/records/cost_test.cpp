/*
 * Covers the cost records from reading to storing. CostPreferences is read from document text and
 * skips unknown keys, while CostInput is read from a JSON tree and refuses them. Writing goes
 * through render_cost_preferences, which returns an error for numbers that are not finite, and
 * OpenAiCostsView is written as a compact result with nulls instead. The last part checks the
 * limits that validate_cost_preferences sets on budgets, multipliers, names, identities and the
 * number of nodes.
 */
#include "records/cost.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reading.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

using testing::doc;
using testing::run;
using testing::tree_record;

// Sixty-four hex digits, the identity length that validation accepts; the limit tests below build
// on it.
const std::string kIdentity(64, 'a');

// Wraps a nodes value in an otherwise complete document. The extra text lands between mode and
// allowUnknown and must bring its own trailing comma.
std::string costs(std::string_view nodes, std::string_view extra = "") {
  return std::string(R"({"revision":3,"mode":"value",)") + std::string(extra) + R"("allowUnknown":false,"nodes":)" +
         std::string(nodes) + "}";
}

// The multiplier is pasted in as raw JSON, so the caller decides how the number is spelled.
std::string node(std::string_view multiplier) {
  return R"({"identity":")" + kIdentity + R"(","multiplier":)" + std::string(multiplier) + "}";
}

// Each row gives a reader, an input and either the record written back or the fault text. Columns
// are exact: the text before the nodes value takes 58 characters, so a wrong sequence is reported
// at its bracket in column 59, while null fills columns 59 to 62 and is reported just after it, at
// 63.
TEST(CostPreferencesRead, KeysBudgetAndUnknownKeysSkipped) {
  // Shared by the rows where the budget is absent, is null, follows an unknown key, or comes in
  // the array form; all four must read as the same record.
  const std::string none = R"({"revision":3,"mode":"value","maxMultiplier":null,"allowUnknown":false,"nodes":{}})";
  run({
      {doc<CostPreferences>, costs("{}"), none},
      {doc<CostPreferences>, costs("{}", R"("maxMultiplier":null,)"), none},
      {doc<CostPreferences>, costs("{}", R"("maxMultiplier":2,)"),
       R"({"revision":3,"mode":"value","maxMultiplier":2.0,"allowUnknown":false,"nodes":{}})"},
      {doc<CostPreferences>, costs("{}", R"("future":{"a":[1,{"b":null}]},)"), none},
      {doc<CostPreferences>, R"([3,"value",null,false,{}])", none},
      {doc<CostPreferences>, R"([3,"value",null,false])",
       "invalid length 4, expected struct CostPreferences with 5 elements at line 1 column 22"},
      {doc<CostPreferences>, R"({"revision":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {doc<CostPreferences>, R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {doc<CostPreferences>, R"({"revision":1,"mode":"Value"})",
       "unknown variant `Value`, expected `quality` or `value` at line 1 column 29"},
      {doc<CostPreferences>, R"({"revision":1,"mode":null})", "expected value at line 1 column 22"},
      {doc<CostPreferences>, R"({"revision":1,"mode":"quality","allowUnknown":true})", "missing field `nodes` at line 1 column 51"},
      {doc<CostPreferences>, costs("[]"), "invalid type: sequence, expected a map at line 1 column 59"},
      {doc<CostPreferences>, costs("null"), "invalid type: null, expected a map at line 1 column 63"},
  });
}

// A repeated name replaces the whole earlier entry, not just some fields: the second n brings both
// its identity x and its multiplier 3. That entry also shows that a node may be an array of
// identity and multiplier. Unknown keys inside a node are skipped too.
TEST(CostPreferencesRead, NodesAreKeptInNameOrderAndARepeatedNameKeepsItsLaterEntry) {
  const std::string id = kIdentity;
  run({
      {doc<CostPreferences>, costs("{\"B\":" + node("1") + ",\"A\":" + node("0.5") + "}"),
       R"({"revision":3,"mode":"value","maxMultiplier":null,"allowUnknown":false,"nodes":{"A":{"identity":")" + id +
           R"(","multiplier":0.5},"B":{"identity":")" + id + R"(","multiplier":1.0}}})"},
      {doc<CostPreferences>, costs("{\"n\":" + node("1") + ",\"n\":[\"x\",3]}"),
       R"({"revision":3,"mode":"value","maxMultiplier":null,"allowUnknown":false,"nodes":{"n":{"identity":"x","multiplier":3.0}}})"},
      // Byte order: upper case before lower case, and UTF-8 after ASCII.
      {doc<CostPreferences>, costs(R"({"香港":["h",1],"b":["b",1],"Z":["z",1]})"),
       R"({"revision":3,"mode":"value","maxMultiplier":null,"allowUnknown":false,"nodes":{"Z":{"identity":"z","multiplier":1.0},"b":{"identity":"b","multiplier":1.0},"香港":{"identity":"h","multiplier":1.0}}})"},
      {doc<CostPreferences>, costs(R"({"n":{"identity":"x","multiplier":"2"}})"),
       R"(invalid type: string "2", expected f64 at line 1 column 96)"},
      {doc<CostPreferences>, costs(R"({"n":{"multiplier":2}})"), "missing field `identity` at line 1 column 80"},
      {doc<CostPreferences>, costs(R"({"n":{"identity":"x","multiplier":2,"note":""}})"),
       R"({"revision":3,"mode":"value","maxMultiplier":null,"allowUnknown":false,"nodes":{"n":{"identity":"x","multiplier":2.0}}})"},
  });
}

TEST(CostInputRead, ArgumentKeysNumbersAndIdentifiers) {
  const Uuid profile = *Uuid::parse("6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f");
  const Uuid revision = *Uuid::parse("0e9d8c7b-6a59-4837-a261-504f3e2d1c0b");
  const std::string ids = R"("profileId":"6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f","profileRevision":"0e9d8c7b-6a59-4837-a261-504f3e2d1c0b",)";
  const CostInput plain{profile, revision, 4, CostMode::Value, std::nullopt, true, {CostRow{"A", 1.5}, CostRow{"B", std::nullopt}}};
  // Differs from plain only in the budget, so that row can fail only over how maxMultiplier is
  // read.
  CostInput budget = plain;
  budget.max_multiplier = 3.0;
  struct Row {
    std::string input;
    // Holds either the record that must come out or the exact fault text.
    std::expected<CostInput, std::string> expected;
  };
  // The node B has no multiplier key, which has to give the same record as the explicit null in
  // the array row.
  const std::string rest = R"("revision":4,"allowUnknown":true,"nodes":[{"name":"A","multiplier":1.5},{"name":"B"}])";
  const Row rows[] = {
      {"{" + ids + R"("mode":"value",)" + rest + "}", plain},
      {"{" + ids + R"("mode":{"value":null},"maxMultiplier":null,)" + rest + "}", plain},
      {"{" + ids + R"("mode":"value","page":1,)" + rest + "}",
       std::unexpected("unknown field `page`, expected one of `profileId`, `profileRevision`, `revision`, `mode`, "
                       "`maxMultiplier`, `allowUnknown`, `nodes`")},
      {"{" + ids + R"("mode":"value",)" + R"("revision":4,"allowUnknown":true,"nodes":[{"name":"A","note":""}]})",
       std::unexpected("unknown field `note`, expected `name` or `multiplier`")},
      {"{" + ids + R"("mode":"value","maxMultiplier":3,)" + rest + "}", budget},
      {R"(["6F1C2A4E9D3B4C6A8E2F1A2B3C4D5E6F","urn:uuid:0e9d8c7b-6a59-4837-a261-504f3e2d1c0b",4,"value",null,true,[["A",1.5],["B",null]]])",
       plain},
      {R"(["6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f","0e9d8c7b-6a59-4837-a261-504f3e2d1c0b",4,"value",null,true])",
       std::unexpected("invalid length 6, expected struct CostInput with 7 elements")},
      {"{" + ids + R"("mode":"value","revision":3.0,"allowUnknown":true,"nodes":[]})",
       std::unexpected("invalid type: floating point `3.0`, expected u64")},
      {"{" + ids + R"("mode":"value",)" + R"("revision":4,"allowUnknown":true,"nodes":[{"multiplier":1}]})",
       std::unexpected("missing field `name`")},
      {"{" + ids + R"("mode":"value",)" + R"("revision":4,"allowUnknown":true,"nodes":[["A"]]})",
       std::unexpected("invalid length 1, expected struct CostRow with 2 elements")},
      {R"({"profileId":"6f1c2a4e","profileRevision":"0e9d8c7b-6a59-4837-a261-504f3e2d1c0b","mode":"value",)" + rest + "}",
       std::unexpected("UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 8")},
      {R"({"profileRevision":"0e9d8c7b-6a59-4837-a261-504f3e2d1c0b","mode":"value",)" + rest + "}",
       std::unexpected("missing field `profileId`")},
  };
  for (const auto& row : rows) testing::expect_read(tree_record<CostInput>(row.input), row.expected, row.input);
}

// The whole-number multiplier 10 is deliberate input for the golden text, where it must appear as
// 10.0.
CostPreferences sample_preferences() {
  return CostPreferences{
      12, CostMode::Quality, 2.5, true, {{"HK 01", NodeCost{kIdentity, 0.8}}, {"JP", NodeCost{kIdentity, 10}}}};
}

// Fixes the stored layout: two spaces per level, fields in declared order and no line break after
// the last brace.
TEST(CostPreferencesJson, GoldenPrettyFormAndRoundTrip) {
  const auto rendered = render_cost_preferences(sample_preferences());
  // Stops the test on an error, since the next line dereferences the result.
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(*rendered,
            "{\n"
            "  \"revision\": 12,\n"
            "  \"mode\": \"quality\",\n"
            "  \"maxMultiplier\": 2.5,\n"
            "  \"allowUnknown\": true,\n"
            "  \"nodes\": {\n"
            "    \"HK 01\": {\n"
            "      \"identity\": \"" + kIdentity + "\",\n"
            "      \"multiplier\": 0.8\n"
            "    },\n"
            "    \"JP\": {\n"
            "      \"identity\": \"" + kIdentity + "\",\n"
            "      \"multiplier\": 10.0\n"
            "    }\n"
            "  }\n"
            "}");
  testing::expect_reads_back(sample_preferences());
  testing::expect_reads_back(CostPreferences{});
  // The defaults still write every key: the absent budget as null and the empty nodes map as a
  // pair of braces on one line.
  EXPECT_EQ(*render_cost_preferences(CostPreferences{}),
            "{\n  \"revision\": 0,\n  \"mode\": \"quality\",\n  \"maxMultiplier\": null,\n  \"allowUnknown\": false,\n  \"nodes\": {}\n}");
}

// A stored null budget reads back as no budget at all, so a limit would vanish silently; refusing
// to write prevents that.
TEST(CostPreferencesJson, NumbersThatAreNotFiniteAreRefusedBeforeWriting) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Row {
    // Puts the bad value into one field; where then names that field as the error text should.
    void (*spoil)(CostPreferences&, double);
    double value;
    std::string_view where;
  };
  // Both node names already exist in the sample. Subscripting the map with another name would add
  // a new node instead of spoiling a present one.
  const Row rows[] = {
      {[](CostPreferences& p, double v) { p.max_multiplier = v; }, kInf, "maxMultiplier"},
      {[](CostPreferences& p, double v) { p.nodes["JP"].multiplier = v; }, kNan, "nodes.JP.multiplier"},
      {[](CostPreferences& p, double v) { p.nodes["HK 01"].multiplier = v; }, -kInf, "nodes.HK 01.multiplier"},
  };
  for (const auto& row : rows) {
    // Each row starts from a new sample, so an earlier bad value cannot cause the error that is
    // being checked.
    CostPreferences spoiled = sample_preferences();
    row.spoil(spoiled, row.value);
    // The writer alone would put null there: the document then fails to load, or loses its budget.
    const auto back = json::read_document<CostPreferences>(to_pretty_json(to_json_value(spoiled)));
    // For the infinite budget the document loads but lacks the limit, so the comparison fails. For
    // the multipliers null is no number and loading fails; testing back first keeps the
    // dereference away from that case.
    EXPECT_TRUE(!back || !(*back == spoiled)) << row.where;
    const auto rendered = render_cost_preferences(spoiled);
    // Calling error() on a result that holds a value is undefined, so the test has to stop here if
    // rendering succeeded.
    ASSERT_FALSE(rendered.has_value()) << row.where;
    EXPECT_EQ(rendered.error().kind, AppError::Kind::Io);
    // The node name is put into the path as it is, with its space and without quotes: nodes.HK
    // 01.multiplier.
    EXPECT_EQ(rendered.error().text, fmt::format("number `{}` is not finite and cannot be stored", row.where));
  }
}

// Unlike the stored preferences, this view does not refuse infinity but writes it as null. An
// empty metadata object and a null one stay distinct, and 1e20 keeps its exponent form.
TEST(CostViewJson, CompactResultWithNullsForNone) {
  const OpenAiCostsView view{*Uuid::parse("6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f"),
                             *Uuid::parse("0e9d8c7b-6a59-4837-a261-504f3e2d1c0b"),
                             7,
                             CostMode::Value,
                             std::nullopt,
                             false,
                             {CostRowView{"A", 2.0, std::nullopt, nlohmann::ordered_json::object()},
                              CostRowView{"B", std::numeric_limits<double>::infinity(), 1e20, nullptr}}};
  EXPECT_EQ(to_compact_json(to_json_value(view)),
            R"({"profileId":"6f1c2a4e-9d3b-4c6a-8e2f-1a2b3c4d5e6f","profileRevision":"0e9d8c7b-6a59-4837-a261-504f3e2d1c0b",)"
            R"("revision":7,"mode":"value","maxMultiplier":null,"allowUnknown":false,"nodes":[)"
            R"({"name":"A","multiplier":2.0,"manualMultiplier":null,"metadata":{}},)"
            R"({"name":"B","multiplier":null,"manualMultiplier":1e20,"metadata":null}]})");
}

}  // namespace
}  // namespace brimvale

namespace brimvale {
namespace {

// Everything except the one node keeps its default, and the defaults pass validation, so a failure
// can come only from the name, multiplier or identity given here.
CostPreferences with_node(std::string name, double multiplier, std::string identity = kIdentity) {
  CostPreferences preferences;
  preferences.nodes[std::move(name)] = NodeCost{.identity = std::move(identity), .multiplier = multiplier};
  return preferences;
}

// A budget of 0.01 or 1000 passes, while 0.009 and 1000.5 fail. NaN needs its own rows because it
// compares false with both bounds, so a check that only looks for values outside them would let it
// through. Identities need 64 hex digits in either case, and names run from 1 to 2048 characters.
TEST(CostPreferencesLimits, BoundsAreInclusiveAndEveryBreachHasTheOneText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto budget = [](double max) {
    CostPreferences p;
    p.max_multiplier = max;
    return p;
  };
  // The names n0 to n299 are all different; a repeated name would replace an entry and leave the
  // map short of the limit.
  CostPreferences three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred.nodes[fmt::format("n{}", i)] = NodeCost{kIdentity, 1};
  CostPreferences three_hundred_one = three_hundred;
  // This name cannot match any of the generated ones, so the map really grows to 301.
  three_hundred_one.nodes["extra"] = NodeCost{kIdentity, 1};

  const struct {
    const char* name;
    CostPreferences preferences;
    bool valid;
  } cases[] = {
      {"defaults", CostPreferences{}, true},
      {"budget at the bounds", budget(1000), true},
      {"budget low bound", budget(0.01), true},
      {"budget too low", budget(0.009), false},
      {"budget too high", budget(1000.5), false},
      {"budget not a number", budget(nan), false},
      {"budget infinite", budget(inf), false},
      {"multiplier low bound", with_node("a", 0.01), true},
      {"multiplier too high", with_node("a", 1000.5), false},
      {"multiplier not a number", with_node("a", nan), false},
      {"upper-case identity", with_node("a", 1, std::string(64, 'F')), true},
      {"short identity", with_node("a", 1, std::string(63, 'a')), false},
      {"identity not hex", with_node("a", 1, std::string(63, 'a') + "g"), false},
      {"empty name", with_node("", 1), false},
      {"longest name", with_node(std::string(2048, 'n'), 1), true},
      {"name too long", with_node(std::string(2049, 'n'), 1), false},
      {"300 nodes", three_hundred, true},
      {"301 nodes", three_hundred_one, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_cost_preferences(c.preferences);
    if (c.valid) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result without an error.
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      // A failure here ends the whole test, not just this case, because the next line needs an
      // error to compare.
      ASSERT_FALSE(checked.has_value());
      // The same text is expected for a bad name or identity, although it speaks only of the
      // multiplier range and the node count.
      EXPECT_EQ(checked.error(), AppError::invalid_input("倍率需在 0.01～1000 之间，最多设置 300 个显式节点"));
    }
  }
}

}  // namespace
}  // namespace brimvale
