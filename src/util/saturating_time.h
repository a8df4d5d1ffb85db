#pragma once
// Conversions between durations, and from counts of seconds given by someone else (a header, a stored
// figure), that stop at the target's range instead of overflowing: a server may ask for a wait of
// 999999999999 seconds, and that is a wait longer than any budget, not a negative one.

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

namespace brimvale {

template <typename To, typename Rep, typename Period>
[[nodiscard]] constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> value) {
  using From = std::chrono::duration<Rep, Period>;
  if constexpr (std::ratio_less_equal_v<typename To::period, Period>) {
    // A finer unit multiplies: compare in the coarser one, where the bounds are exact divisions.
    if (value >= std::chrono::duration_cast<From>(To::max())) return To::max();
    if (value <= std::chrono::duration_cast<From>(To::min())) return To::min();
  }
  return std::chrono::duration_cast<To>(value);
}

template <typename To>
[[nodiscard]] constexpr To saturating_seconds(std::uint64_t seconds) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (seconds > kLargest) return To::max();
  return saturating_duration_cast<To>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// `value` as a count of whole seconds for a record; a negative duration is 0.
template <typename Rep, typename Period>
[[nodiscard]] constexpr std::uint64_t whole_seconds(std::chrono::duration<Rep, Period> value) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(value).count();
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace brimvale
