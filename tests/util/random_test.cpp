#include "util/random.h"

#include <algorithm>
#include <array>
#include <map>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(Random, AlphanumericTextHasTheLengthAndOnlyTheAlphabet) {
  for (const std::size_t length : {0u, 1u, 6u, 48u, 1000u}) {
    const std::string text = random_alphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return kAlphanumeric.find(c) != std::string_view::npos; }))
        << text;
  }
  EXPECT_EQ(kAlphanumeric.size(), 62u);
  EXPECT_NE(random_alphanumeric(48), random_alphanumeric(48));
}

TEST(Random, AlphanumericCharactersAreDrawnEvenly) {
  // 2000 expected per character with a standard deviation of about 44: the bound leaves almost
  // seven deviations on either side, so chance never trips it, yet a modulo bias toward the first
  // characters (25% more draws for them when one random byte is taken modulo 62) would.
  constexpr std::size_t kPerCharacter = 2000;
  const std::string text = random_alphanumeric(kAlphanumeric.size() * kPerCharacter);
  std::map<char, std::size_t> counts;
  for (const char c : text) ++counts[c];
  ASSERT_EQ(counts.size(), kAlphanumeric.size());
  for (const auto& [c, count] : counts) {
    EXPECT_GT(count, kPerCharacter * 85 / 100) << c;
    EXPECT_LT(count, kPerCharacter * 115 / 100) << c;
  }
}

TEST(Random, BelowStaysUnderTheBoundAndReachesEveryValue) {
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  std::array<int, 3> hits{};
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t value = random_below(3);
    ASSERT_LT(value, 3u);
    ++hits[value];
  }
  for (const int h : hits) EXPECT_GT(h, 0);
}

TEST(Random, FillsEveryByte) {
  std::array<std::uint8_t, 64> first{}, second{};
  fill_random(first);
  fill_random(second);
  EXPECT_NE(first, second);
  // 64 random bytes that leave a block of eight zero bytes behind mean the fill stopped short.
  for (std::size_t i = 0; i + 8 <= first.size(); i += 8)
    EXPECT_FALSE(std::all_of(first.begin() + i, first.begin() + i + 8, [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace brimvale
