/*
 * Makes random UUIDs, reads them from text and writes them back as text. Reading first rules out
 * non-ASCII input, so that byte counts equal character counts, then lets the length alone pick the
 * form. The braced and prefixed forms hand the position of their hyphenated part to the same
 * reader, which checks the shape before the digits.
 */
#include "util/uuid.h"

#include <span>

#include <fmt/format.h>

#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace brimvale {
namespace {

constexpr std::size_t kSimpleLength = 32;
constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kBracedLength = 38;
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kUrnLength = kUrnPrefix.size() + kHyphenatedLength;
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

Unexpected parse_failure(std::string_view detail) {
  return fail(AppError::invalid_input(fmt::format("UUID parsing failed: {}", detail)));
}

// `position` counts characters of the whole input from 1, so the detail points at what the
// caller sent, not at what is left after a prefix.
Unexpected invalid_character(std::string_view input, std::size_t position) {
  // Takes a whole character, so a two-byte letter is quoted intact. The byte index serves as a
  // character position because parse reports the first non-ASCII byte before anything else, which
  // leaves only ASCII ahead of it.
  const std::string_view character = utf8::take_code_points(input.substr(position), 1);
  return parse_failure(fmt::format("invalid character: expected a hexadecimal digit, a hyphen or the form's "
                                   "delimiters, found `{}` at {}",
                                   utf8::make_valid(character), position + 1));
}

// The 32 digits of `digits`, which starts at `offset` within `input`.
Result<Uuid> read_digits(std::string_view input, std::size_t offset, std::string_view digits) {
  // Must start at zero, since the digits are OR-ed in. Callers ensure exactly 32 characters that
  // are not hyphens, which keeps nibble / 2 below 16.
  Uuid::Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '-') continue;
    const auto value = hex_digit_value(digits[i]);
    if (!value) return invalid_character(input, offset + i);
    // An even nibble is the high half: for `a7` the byte becomes A0, then A7.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (*value << (nibble % 2 == 0 ? 4 : 0)));
    ++nibble;
  }
  return Uuid(bytes);
}

// The hyphenated form: five groups of 8, 4, 4, 4 and 12 digits.
Result<Uuid> read_hyphenated(std::string_view input, std::size_t offset) {
  const std::string_view text = input.substr(offset, kHyphenatedLength);
  std::array<std::size_t, kGroupLengths.size()> lengths{};
  // Starts at 1 because hyphens separate groups: four of them make five.
  std::size_t groups = 1;
  for (const char c : text) {
    if (c == '-') {
      ++groups;
    } else if (groups <= lengths.size()) {
      // Surplus groups are counted but not measured, so extra hyphens cannot write past the array.
      ++lengths[groups - 1];
    }
  }
  if (groups != kGroupLengths.size())
    return parse_failure(fmt::format("invalid group count: expected {}, found {}", kGroupLengths.size(), groups));
  for (std::size_t i = 0; i < kGroupLengths.size(); ++i) {
    if (lengths[i] != kGroupLengths[i])
      return parse_failure(fmt::format("invalid group length in group {}: expected {}, found {}", i + 1,
                                       kGroupLengths[i], lengths[i]));
  }
  return read_digits(input, offset, text);
}

}  // namespace

Uuid Uuid::generate_v4() {
  Bytes bytes;
  fill_random(bytes);
  // The stamping has to follow the random fill, which would overwrite it. For example B7 becomes
  // 47 here, and byte 8 ends up between 80 and BF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  // Every accepted form is ASCII; naming the first other character beats a length counted in bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return invalid_character(text, i);
  }
  switch (text.size()) {
    case kSimpleLength:
      for (std::size_t i = 0; i < text.size(); ++i) {
        // read_digits skips hyphens, so one let through here would leave fewer than 32 digits and
        // zero bits at the end.
        if (text[i] == '-') return invalid_character(text, i);
      }
      return read_digits(text, 0, text);
    case kHyphenatedLength:
      return read_hyphenated(text, 0);
    case kBracedLength:
      if (text.front() != '{') return invalid_character(text, 0);
      if (text.back() != '}') return invalid_character(text, text.size() - 1);
      // Offset 1 skips the brace while errors still count from it: a bad first digit is reported
      // at 2.
      return read_hyphenated(text, 1);
    case kUrnLength:
      if (!text.starts_with(kUrnPrefix))
        return parse_failure(fmt::format("invalid prefix: expected `{}`", kUrnPrefix));
      return read_hyphenated(text, kUrnPrefix.size());
    default:
      return parse_failure(fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::string Uuid::to_simple_string() const { return to_hex(bytes_); }

std::string Uuid::to_string() const {
  const std::span<const std::uint8_t> all(bytes_);
  return fmt::format("{}-{}-{}-{}-{}", to_hex(all.subspan(0, 4)), to_hex(all.subspan(4, 2)),
                     to_hex(all.subspan(6, 2)), to_hex(all.subspan(8, 2)), to_hex(all.subspan(10, 6)));
}

}  // namespace brimvale
