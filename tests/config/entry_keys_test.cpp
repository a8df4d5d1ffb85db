// Fields of the core's entries found as its decoder finds them: the exact key first, else any key
// equal under simple case folding, and never a choice left to chance.

#include "config/entry_keys.h"

#include <gtest/gtest.h>

namespace brimvale::profiles {
namespace {

using yaml::Value;

Value parsed_yaml(std::string_view text) { return *yaml::parse(text); }

TEST(EntryKeys, KeysFoldAsTheDecoderComparesThem) {
  struct Case {
    std::string_view key;
    std::string_view field;
    KeyMatching matching;
    bool folds;
  };
  const Case cases[] = {
      {"path", "path", KeyMatching::Exact, true},
      {"PATH", "path", KeyMatching::Exact, false},
      {"PATH", "path", KeyMatching::Folded, true},
      {"tYpE", "type", KeyMatching::Folded, true},
      {"max-failed-time\xC5\xBF", "max-failed-times", KeyMatching::Folded, true},  // ſ
      {"private-\xE2\x84\xAA" "ey", "private-key", KeyMatching::FoldedDashes, true},  // the Kelvin sign
      {"\xE2\x84\xAA" "ey", "sey", KeyMatching::Folded, false},
      {"\xC5\xBF" "ni", "kni", KeyMatching::Folded, false},
      {"private_key", "private-key", KeyMatching::FoldedDashes, true},
      {"PRIVATE_KEY", "private-key", KeyMatching::FoldedDashes, true},
      {"size_limit", "size-limit", KeyMatching::Folded, false},
      {"size-limit", "size_limit", KeyMatching::Folded, false},
      // Other letters outside ASCII fold to none of ASCII's, not even the dotted and dotless I.
      {"\xC4\xB0" "nterval", "interval", KeyMatching::Folded, false},
      {"\xC4\xB1" "nterval", "interval", KeyMatching::Folded, false},
      {"pat", "path", KeyMatching::Folded, false},
      {"paths", "path", KeyMatching::Folded, false},
      {"p\xC3", "p", KeyMatching::Folded, false},
      {"", "path", KeyMatching::Folded, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_folds_to(c.key, c.field, c.matching), c.folds) << c.key << " / " << c.field;
}

TEST(EntryKeys, TheExactKeyWinsEvenNullAndSeveralFoldedOnesAreRefused) {
  const Value exact_null = parsed_yaml("{PATH: a, path: ~, Path: b}");
  const auto exact = field_entry(exact_null, "path", KeyMatching::Folded, "proxy-providers.p");
  ASSERT_TRUE(exact);
  ASSERT_NE(*exact, nullptr);
  EXPECT_EQ((*exact)->key, "path");
  EXPECT_TRUE((*exact)->value.is_null());

  const Value one = parsed_yaml("{TYPE: http, url: x}");
  EXPECT_EQ((*field_entry(one, "type", KeyMatching::Folded, "p"))->key, "TYPE");
  EXPECT_EQ(*field_entry(one, "type", KeyMatching::Exact, "p"), nullptr);
  EXPECT_EQ(*field_entry(one, "path", KeyMatching::Folded, "p"), nullptr);

  const Value several = parsed_yaml("{type: file, Path: a.yaml, PATH: b.yaml}");
  const auto refused = field_entry(several, "path", KeyMatching::Folded, "proxy-providers.p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppError::Kind::Config);
  EXPECT_EQ(refused.error().text, "proxy-providers.p 同时含有 Path、PATH，内核会任取其一作为 path；请只保留一个");
}

TEST(EntryKeys, SettingAFieldLeavesOnlyItsExactKey) {
  Value entry = parsed_yaml("{PATH: a, type: http, Path: b, url: u}");
  set_field(entry, "path", Value::string("c"), KeyMatching::Folded);
  EXPECT_EQ(entry, parsed_yaml("{url: u, type: http, path: c}"));

  Value exact = parsed_yaml("{path: a, type: http, PATH: b}");
  set_field(exact, "path", Value::string("c"), KeyMatching::Folded);
  EXPECT_EQ(exact, parsed_yaml("{path: c, type: http}"));

  Value present = parsed_yaml("{Interval: 10}");
  set_field_if_missing(present, "interval", Value::integer(300), KeyMatching::Folded);
  set_field_if_missing(present, "lazy", Value::boolean(false), KeyMatching::Folded);
  EXPECT_EQ(present, parsed_yaml("{Interval: 10, lazy: false}"));
}

}  // namespace
}  // namespace brimvale::profiles
