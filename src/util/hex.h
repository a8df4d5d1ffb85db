#pragma once
// Hexadecimal text of bytes, as digests and identifiers are written: lower-case, two digits a byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brimvale {

// `bytes` as lower-case hexadecimal digits, two per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit in either case, or none for any other character.
[[nodiscard]] constexpr std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace brimvale
