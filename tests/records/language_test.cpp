/*
 * Checks reading a language entry from JSON text and writing it back. The reader takes `id` and
 * `format` and passes over other keys, yet still insists that both are present, given once and
 * written without escapes.
 */
#include "records/language.h"

#include <gtest/gtest.h>

#include "util/json_write.h"

namespace brimvale {
namespace {

// Key order does not matter in object form, but the array form is positional: id first, then
// format. The extra `name` and `direction` keys are dropped.
TEST(LanguageJson, ReadsIdAndFormatAndPassesOverTheRest) {
  const struct {
    const char* text;
    Language expected;
  } cases[] = {
      {R"({"id":"zh-Hans","name":"简体中文","direction":"ltr","format":"zh-CN"})", {"zh-Hans", "zh-CN"}},
      {R"({"format":"ar","direction":"rtl","id":"ar"})", {"ar", "ar"}},
      {R"(["pt-BR","pt-BR"])", {"pt-BR", "pt-BR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = deserialize_language(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(LanguageJson, RefusesEscapedTextsAndIncompleteEntries) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"\u0065n","format":"en"})", "invalid type: string \"en\", expected a borrowed string at line 1 column 16"},
      {R"({"id":"en","format":"en\/US"})", "invalid type: string \"en/US\", expected a borrowed string at line 1 column 29"},
      {R"({"id":"en"})", "missing field `format` at line 1 column 11"},
      {R"(["en"])", "invalid length 1, expected struct Language with 2 elements at line 1 column 6"},
      {R"({"id":"en","id":"de","format":"en"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":1,"format":"en"})", "invalid type: integer `1`, expected a borrowed string at line 1 column 8"},
      {"null", "invalid type: null, expected struct Language at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = deserialize_language(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, c.error);
  }
}

TEST(LanguageJson, WritesIdThenFormatAndReadsItBack) {
  const Language language{"zh-Hant", "zh-TW"};
  // Held in a variable so the text outlives the read and the comparison below, in case the result
  // refers to it.
  const std::string written = to_compact_json(to_json_value(language));
  EXPECT_EQ(written, R"({"id":"zh-Hant","format":"zh-TW"})");
  EXPECT_EQ(deserialize_language(written).value(), language);
}

}  // namespace
}  // namespace brimvale
