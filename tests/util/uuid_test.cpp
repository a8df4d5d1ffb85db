/*
 * Checks the UUID type from text to bytes and back: which spellings parse, what a refusal says,
 * and how random values and ordering behave. Accepted texts are parsed and written out again, and
 * the output is compared with one fixed value. Refusals are compared by error kind and full
 * message. The tests share no mutable state, so their order does not matter.
 */
#include "util/uuid.h"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryAcceptedFormInEitherCase) {
  // The length tells the forms apart: 32 bare digits, 36 with four hyphens, 38 with braces (36 +
  // 2) and 45 with the prefix (36 + 9).
  const std::string forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10B1-426f-9247-bB680e5Fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const auto& form : forms) {
    const auto id = Uuid::parse(form);
    // ASSERT leaves the test here on failure, because the lines below dereference the result. The
    // streamed error is evaluated only when the check fails.
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error().text;
    EXPECT_EQ(id->to_string(), kCanonical) << form;
    EXPECT_EQ(id->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8") << form;
  }
}

struct RefusalCase {
  std::string text;
  // Only the part after the common "UUID parsing failed: ", which the loop puts in front.
  std::string detail;
};

TEST(Uuid, RefusesOtherLayoutsNamingTheFault) {
  // The rows also fix which fault wins. An upper-case prefix is reported before its
  // non-hexadecimal letters. The last row has 35 characters, or 37 bytes in UTF-8, yet its bad
  // character is named and not its length. Of two wrong groups the first is named. Positions count
  // characters from 1 over the whole text, prefix included.
  const RefusalCase cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"67e5504410b1426f9247bb680e5fe0c8abcd", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c", "invalid group count: expected 5, found 6"},
      {"67e55044-10b1-426f-9247b-b680e5fe0c8", "invalid group length in group 4: expected 4, found 5"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
      {"urn:uuid:67e55044-10b1-426f-9247b-b680e5fe0c8", "invalid group length in group 4: expected 4, found 5"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid prefix: expected `urn:uuid:`"},
      {"67e5g044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected a hexadecimal digit, a hyphen or the form's delimiters, found `g` at 5"},
      {"67e55044-10b1426f9247bb680e5fe0c",
       "invalid character: expected a hexadecimal digit, a hyphen or the form's delimiters, found `-` at 9"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid character: expected a hexadecimal digit, a hyphen or the form's delimiters, found `)` at 38"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8 ",
       "invalid character: expected a hexadecimal digit, a hyphen or the form's delimiters, found ` ` at 1"},
      {"urn:uuid:{7e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected a hexadecimal digit, a hyphen or the form's delimiters, found `{` at 10"},
      {"67e55044-10b1-426f-9247-bb680e5fe0中",
       "invalid character: expected a hexadecimal digit, a hyphen or the form's delimiters, found `中` at 35"},
  };
  for (const auto& c : cases) {
    const auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().kind, AppError::Kind::InvalidInput);
    EXPECT_EQ(id.error().text, "UUID parsing failed: " + c.detail) << c.text;
  }
}

TEST(Uuid, NilIsAllZero) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  const auto parsed = Uuid::parse("00000000000000000000000000000000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, Uuid());
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
}

TEST(Uuid, GeneratesDistinctVersionFourUuidsWithEveryOtherBitRandom) {
  constexpr int kCount = 1000;
  std::unordered_set<Uuid> seen;
  Uuid::Bytes ever_set{}, always_set{};
  // AND can only clear bits, so this must start with all of them set, while ever_set gathers bits
  // by OR from zero.
  always_set.fill(0xFF);
  for (int i = 0; i < kCount; ++i) {
    const Uuid id = Uuid::generate_v4();
    seen.insert(id);
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(Uuid::parse(text), id);
    for (std::size_t b = 0; b < id.bytes().size(); ++b) {
      ever_set[b] |= id.bytes()[b];
      always_set[b] &= id.bytes()[b];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // Over a thousand draws every bit that is not fixed has been seen both set and clear.
  for (std::size_t b = 0; b < ever_set.size(); ++b) {
    // The version fills the high half of byte 6 and the variant the top two bits of byte 8. For
    // byte 8, ever_set should reach 0xBF, and 0xBF | 0xC0 is 0xFF; always_set should fall to 0x80,
    // and 0x80 & 0x3F is 0.
    const std::uint8_t fixed = b == 6 ? 0xF0 : b == 8 ? 0xC0 : 0x00;
    EXPECT_EQ(ever_set[b] | fixed, 0xFF) << "byte " << b;
    EXPECT_EQ(always_set[b] & static_cast<std::uint8_t>(~fixed), 0) << "byte " << b;
  }
}

TEST(Uuid, OrdersByBytes) {
  // Inserted from highest to lowest, so the joined text shows the set's sorting. Comparing bytes
  // as signed numbers would put ff first.
  const std::set<Uuid> ordered = {*Uuid::parse("ffffffff-0000-0000-0000-000000000000"), *Uuid::parse(kCanonical),
                                  Uuid()};
  std::string joined;
  for (const auto& id : ordered) joined += id.to_string().substr(0, 2);
  EXPECT_EQ(joined, "0067ff");
}

}  // namespace
}  // namespace brimvale
