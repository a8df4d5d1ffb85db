#pragma once
// Points in time as RFC 3339 text. Records write UTC with "Z" and the shortest of no, 3, 6 or 9
// fraction digits that keeps the value exact; readers take any offset and hold the instant in UTC.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale {

// What a reader names as expected when a date-time value has the wrong JSON type.
inline constexpr std::string_view kRfc3339Expectation = "an RFC 3339 formatted date and time string";

// An instant with nanosecond precision over the years 0000 to 9999, the span RFC 3339 text can
// name (wider than system_clock's nanosecond range).
struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, leap seconds not counted
  std::uint32_t nanos = 0;   // 0 to 999'999'999

  [[nodiscard]] static Timestamp from_sys_time(std::chrono::system_clock::time_point time);
  // The same instant on the system clock, or none when it lies beyond that clock's range.
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> to_sys_time() const;

  constexpr auto operator<=>(const Timestamp&) const = default;
};

// "2026-01-31T00:15:30.250Z": UTC, a fraction only when the nanoseconds are not 0.
[[nodiscard]] std::string format_rfc3339(Timestamp time);
[[nodiscard]] std::string format_rfc3339(std::chrono::system_clock::time_point time);

// The same instant as local time at `offset` east of UTC ("2026-01-31T08:15:30.250+08:00");
// the offset is written as signed hours and minutes, "+00:00" for UTC.
[[nodiscard]] std::string format_rfc3339_with_offset(Timestamp time, std::chrono::minutes offset);

// The instant in the machine's time zone with the offset in force at that instant.
[[nodiscard]] std::string format_rfc3339_local(Timestamp time);

// Reads an RFC 3339 date-time with any offset. A failure is InvalidInput whose text is one of
// "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "no possible date and time matching input" and
// "input is not enough for unique date and time".
[[nodiscard]] Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace brimvale
