#include "util/utf8.h"

#include <gtest/gtest.h>

namespace brimvale::utf8 {
namespace {

struct RepairCase {
  std::string input;
  std::string expected;
};

TEST(Utf8, RepairsEachMaximalSubpartWithOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE4\xB8" "b", "a" + r + "b"},          // truncated three-byte sequence
      {"\xC0\xAF", r + r},                        // overlong lead is never valid
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF0\x9F\x98", r},                        // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_valid(c.input), c.expected) << c.input;
    EXPECT_TRUE(is_valid(make_valid(c.input)));
  }
}

TEST(Utf8, CountsAndCutsByCodePoint) {
  EXPECT_EQ(count_code_points("a中文😀"), 4u);
  EXPECT_EQ(take_code_points("a中文😀", 2), "a中");
  EXPECT_EQ(take_code_points("a中", 10), "a中");
  EXPECT_EQ(take_code_points("", 3), "");
}

}  // namespace
}  // namespace brimvale::utf8
