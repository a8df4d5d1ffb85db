#pragma once
// UUIDs: identifiers of profiles, revisions, tasks and rules. Written as 36 lower-case
// characters in the 8-4-4-4-12 grouping; read from that form in either case, from 32 digits
// without hyphens, from the hyphenated form in braces and after "urn:uuid:".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale {

// What a reader names as expected when a UUID value has the wrong JSON type.
inline constexpr std::string_view kUuidExpectation = "a formatted UUID string";

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A new random version-4 UUID from the system's cryptographic random generator.
  [[nodiscard]] static Uuid generate_v4();

  // Reads one of the four accepted forms. A failure is InvalidInput with the text
  // "UUID parsing failed: {detail}", the detail naming the first fault found.
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);

  // 36 lower-case characters, hyphenated 8-4-4-4-12.
  [[nodiscard]] std::string to_string() const;
  // 32 lower-case hexadecimal digits without hyphens.
  [[nodiscard]] std::string to_simple_string() const;

  [[nodiscard]] constexpr const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] constexpr bool is_nil() const { return bytes_ == Bytes{}; }
  // The version number held in the high half of byte 6 (4 for random UUIDs).
  [[nodiscard]] constexpr int version() const { return bytes_[6] >> 4; }

  constexpr auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace brimvale

template <>
struct std::hash<brimvale::Uuid> {
  std::size_t operator()(const brimvale::Uuid& id) const noexcept {
    // Random UUIDs are uniformly distributed already; folding the two halves keeps all bits.
    std::uint64_t high = 0, low = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      high = (high << 8) | id.bytes()[i];
      low = (low << 8) | id.bytes()[i + 8];
    }
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
  }
};
