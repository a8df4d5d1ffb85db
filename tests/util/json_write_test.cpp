/*
 * Pins the exact text the JSON writer produces for nlohmann values. Tables of inputs and expected
 * texts go through to_compact_json, while floats and strings also go through append_json_float and
 * append_json_string, so the direct appenders and the document path have to agree. Whole documents
 * then check key order, indentation, optionals and empty containers, with to_pretty_json beside
 * the compact form where the layout differs.
 */
#include "util/json_write.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct FloatCase {
  double value;
  const char* expected;
};

// A whole value keeps ".0", so a reader still sees a float: 123456789.0 stays decimal, while 1e16
// already takes an exponent and needs no point. On the small side 0.0001 stays decimal and 1.5e-7
// does not. NaN and the infinities have no JSON number, so they become null.
TEST(JsonWrite, FloatsTakeTheShortestFormWithAPointOrAnExponent) {
  const FloatCase cases[] = {
      {2.0, "2.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e20, "1e20"},
      {1e16, "1e16"},
      {123456789.0, "123456789.0"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact_json(json(c.value)), c.expected) << c.expected;
    std::string direct;
    append_json_float(direct, c.value);
    EXPECT_EQ(direct, c.expected);
  }
}

TEST(JsonWrite, FloatsReadBackAsTheSameNumber) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal rounds to
  // 9007199254740992, and the text has to read back as that double.
  for (const double value : {0.1, 1.0 / 3.0, 6.02214076e23, 1e-5, 4.35, 9007199254740993.0}) {
    const std::string text = to_compact_json(json(value));
    EXPECT_EQ(std::stod(text), value) << text;
  }
}

TEST(JsonWrite, IntegersKeepTheirFullRange) {
  // The minimum needs the signed type and the maximum the unsigned one. Passing either through a
  // double would lose digits of the maximum, since a double has only 53 bits of precision.
  const ordered_json value = {
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::uint64_t>::max()},
      {"zero", 0},
  };
  EXPECT_EQ(to_compact_json(value), R"({"min":-9223372036854775808,"max":18446744073709551615,"zero":0})");
}

// The input is a std::string and not a char pointer, so that a case can hold a NUL byte together
// with its length.
struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01\x07\x1b\x1f", R"("\u0001\u0007\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"https://a.example/b/c", R"("https://a.example/b/c")"},
      {"代理端口正在被使用", R"("代理端口正在被使用")"},
      {"\xF0\x9F\x98\x80 \xE2\x80\xA8", "\"\xF0\x9F\x98\x80 \xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact_json(json(c.input)), c.expected);
    std::string direct;
    append_json_string(direct, c.input);
    EXPECT_EQ(direct, c.expected);
  }
}

TEST(JsonWrite, ReplacesIllFormedUtf8InValuesAndKeys) {
  const std::string r = "\xEF\xBF\xBD";
  ordered_json value;
  // C0 can never start a sequence and AF is then a stray continuation byte, so they give two
  // replacement characters; E4 B8 is one cut-off three-byte sequence and gives one. The literal is
  // split before "b" because the hex escape would otherwise swallow that letter.
  value["k\xFF"] = "a\xC0\xAF" "b\xE4\xB8";
  EXPECT_EQ(to_compact_json(value), "{\"k" + r + "\":\"a" + r + r + "b" + r + "\"}");
  EXPECT_EQ(to_pretty_json(value), "{\n  \"k" + r + "\": \"a" + r + r + "b" + r + "\"\n}");
}

TEST(JsonWrite, OrderedKeepsDeclarationOrderAndPlainSortsByByte) {
  const ordered_json ordered = {{"zeta", 1}, {"alpha", nullptr}, {"Beta", true}};
  EXPECT_EQ(to_compact_json(ordered), R"({"zeta":1,"alpha":null,"Beta":true})");
  // Plain json keeps its keys in a sorted map: "B" is 0x42, "a" 0x61, "z" 0x7A, and "é" starts
  // with 0xC3, so it comes last.
  const json sorted = {{"zeta", 1}, {"alpha", nullptr}, {"Beta", true}, {"é", false}};
  EXPECT_EQ(to_compact_json(sorted), R"({"Beta":true,"alpha":null,"zeta":1,"é":false})");
}

TEST(JsonWrite, PrettyIndentsTwoSpacesAndEndsAtTheClosingBrace) {
  ordered_json document = {
      {"schemaVersion", 3},
      {"items", {1, {{"name", "a"}, {"tags", json::array()}}}},
      {"empty", json::object()},
      {"ratio", 2.0},
  };
  EXPECT_EQ(to_pretty_json(document),
            "{\n"
            "  \"schemaVersion\": 3,\n"
            "  \"items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"tags\": []\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"ratio\": 2.0\n"
            "}");
  EXPECT_EQ(to_compact_json(document), R"({"schemaVersion":3,"items":[1,{"name":"a","tags":[]}],"empty":{},"ratio":2.0})");
}

TEST(JsonWrite, AbsentOptionalsAreWrittenAsNull) {
  ordered_json record;
  record["pid"] = std::optional<std::uint32_t>();
  record["port"] = std::optional<std::uint16_t>(7890);
  record["error"] = std::optional<std::string>("中文/x");
  record["ratio"] = std::optional<double>(3.0);
  EXPECT_EQ(to_compact_json(record), R"({"pid":null,"port":7890,"error":"中文/x","ratio":3.0})");
}

TEST(JsonWrite, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(to_compact_json(json()), "null");
  EXPECT_EQ(to_pretty_json(json()), "null");
  EXPECT_EQ(to_compact_json(json::array()), "[]");
  EXPECT_EQ(to_pretty_json(json::array()), "[]");
  EXPECT_EQ(to_pretty_json(ordered_json::object()), "{}");
  EXPECT_EQ(to_pretty_json(json::array({json::array()})), "[\n  []\n]");
  EXPECT_EQ(to_compact_json(json(false)), "false");
  // Binary values have no JSON form of their own; their bytes are written as an array of numbers.
  EXPECT_EQ(to_compact_json(json::binary({1, 255})), "[1,255]");
  EXPECT_EQ(to_pretty_json(json::binary({})), "[]");
}

}  // namespace
}  // namespace brimvale
