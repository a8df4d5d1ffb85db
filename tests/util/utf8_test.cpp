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

namespace brimvale::utf8 {
namespace {

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  规则 管理\n", "规则 管理"},
      {"\t\v\f\r\n x", "x"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x83\xE3\x80\x80", "x"},  // NEL, NBSP, EM SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},              // ZERO WIDTH SPACE is no white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                    // nor is the byte-order mark
      {" \xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

}  // namespace
}  // namespace brimvale::utf8

namespace brimvale::utf8 {
namespace {

TEST(Utf8, ControlCharactersAreTheC0AndC1RangesAndDelete) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain 中文", false},
      {"", false},
      {std::string_view("a\0b", 3), true},
      {"tab\t", true},
      {"\x1F", true},
      {"\x7F", true},
      {"\xC2\x80", true},   // U+0080
      {"\xC2\x85", true},   // NEL
      {"\xC2\x9F", true},   // U+009F
      {"\xC2\xA0", false},  // NBSP
      {"\xC3\x85", false},  // Å: a C2 continuation byte elsewhere is no control
  };
  for (const auto& [text, holds] : cases) EXPECT_EQ(holds_control_character(text), holds) << text;
}

}  // namespace
}  // namespace brimvale::utf8
