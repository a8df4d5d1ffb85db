#pragma once
// Draws from the system's cryptographic random generator. Safe to call from any thread; the
// generator is set up on first use.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brimvale {

// The alphabet of random_alphanumeric: "A" to "Z", "a" to "z" and "0" to "9".
inline constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills `out` with random bytes.
void fill_random(std::span<std::uint8_t> out);

// A number drawn uniformly from [0, bound); 0 when `bound` is 0 or 1.
[[nodiscard]] std::uint32_t random_below(std::uint32_t bound);

// `length` characters, each drawn uniformly and independently from kAlphanumeric.
[[nodiscard]] std::string random_alphanumeric(std::size_t length);

}  // namespace brimvale
