// The quick walk over large JSON texts: members and elements as the texts of their values, escaped
// keys decoded, strings that hold brackets skipped whole, and a text that is not well formed refused.

#include "util/json_skim.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale::json_skim {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

std::optional<Members> members_of(std::string_view text) {
  Members seen;
  if (!for_each_member(text, [&](std::string_view key, std::string_view value) {
        seen.emplace_back(key, value);
        return true;
      }))
    return std::nullopt;
  return seen;
}

TEST(JsonSkim, MembersAreTheTextsOfTheirValues) {
  const std::pair<std::string, std::optional<Members>> cases[] = {
      {R"( {"a": 1, "b" : {"x": [1, "]}"]}, "c":"q\"}"} )",
       Members{{"a", "1"}, {"b", R"({"x": [1, "]}"]})"}, {"c", R"("q\"}")"}}},
      {R"({"k\u00e9y\n": true})", Members{{"kéy\n", "true"}}},
      {"{}", Members{}},
      {R"({"a": [1, 2})", std::nullopt},
      {R"({"a": "open})", std::nullopt},
      {R"({"a": 1,})", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {R"({"a": 1} x)", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(members_of(text), expected) << text;
}

TEST(JsonSkim, ElementsMembersAndStringsAreReadAsTheParserReadsThem) {
  std::vector<std::string> elements;
  ASSERT_TRUE(for_each_element(R"([{"name": "a"}, "b", null])", [&](std::string_view value) {
    elements.emplace_back(value);
    return elements.size() < 2;  // the walk stops where the caller says
  }));
  EXPECT_EQ(elements, (std::vector<std::string>{R"({"name": "a"})", R"("b")"}));
  EXPECT_FALSE(for_each_element(R"({"a": 1})", [](std::string_view) { return true; }));

  EXPECT_EQ(member(R"({"a": 1, "b": 2, "a": 3})", "a"), "3");  // a repeated key keeps its last value
  EXPECT_EQ(member(R"({"a": 1})", "b"), std::nullopt);
  EXPECT_EQ(string_value(R"("\ud83c\udded x")"), "🇭 x");
  EXPECT_EQ(string_value("\"a\nb\""), std::nullopt);  // a raw line break is no JSON string
  EXPECT_EQ(string_value("12"), std::nullopt);
}

}  // namespace
}  // namespace brimvale::json_skim
