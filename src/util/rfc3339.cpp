#include "util/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace brimvale {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kFractionDigits = 9;

constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kTrailingInput = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kNotEnough = "input is not enough for unique date and time";

constexpr std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// The span of four-digit years, so every instant held can be written back as it was read.
constexpr std::int64_t kEarliestSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLatestSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay - 1;

Unexpected parse_failure(std::string_view message) { return fail(AppError::invalid_input(std::string(message))); }

constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

Timestamp normalised(Timestamp time) {
  time.seconds += time.nanos / kNanosPerSecond;
  time.nanos %= kNanosPerSecond;
  return time;
}

// The shortest of 0, 3, 6 or 9 digits that holds the nanoseconds exactly.
std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]" of a count of seconds on a clock without leap seconds.
std::string date_time_text(std::int64_t seconds, std::uint32_t nanos) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60, fraction_text(nanos));
}

// Reads the fixed-width fields of the grammar, telling a text that stops early from one that
// holds the wrong character.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }

  [[nodiscard]] Result<int> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + TRY(digit());
    return value;
  }

  // One character out of `accepted`, returned as found.
  [[nodiscard]] Result<char> one_of(std::string_view accepted) {
    if (at_end()) return parse_failure(kPrematureEnd);
    const char c = text_[pos_];
    if (accepted.find(c) == std::string_view::npos) return parse_failure(kInvalidCharacters);
    ++pos_;
    return c;
  }

  [[nodiscard]] bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // The digits after the decimal point: at least one; those past the nanosecond are checked and dropped.
  [[nodiscard]] Result<std::uint32_t> fraction() {
    std::uint32_t nanos = TRY(digit());
    std::size_t kept = 1;
    while (!at_end() && is_digit(text_[pos_])) {
      const std::uint32_t next = TRY(digit());
      if (kept < kFractionDigits) {
        nanos = nanos * 10 + next;
        ++kept;
      }
    }
    for (; kept < kFractionDigits; ++kept) nanos *= 10;
    return nanos;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Result<int> digit() {
    if (at_end()) return parse_failure(kPrematureEnd);
    const char c = text_[pos_];
    if (!is_digit(c)) return parse_failure(kInvalidCharacters);
    ++pos_;
    return c - '0';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

Result<int> read_offset(Cursor& in) {
  const char sign = TRY(in.one_of("Zz+-"));
  if (sign == 'Z' || sign == 'z') return 0;
  const int hours = TRY(in.digits(2));
  TRY(in.one_of(":"));
  const int minutes = TRY(in.digits(2));
  if (hours > 23 || minutes > 59) return parse_failure(kOutOfRange);
  const int total = hours * 60 + minutes;
  return sign == '-' ? -total : total;
}

Result<Fields> read_fields(std::string_view text) {
  Cursor in(text);
  Fields f;
  f.year = TRY(in.digits(4));
  TRY(in.one_of("-"));
  f.month = TRY(in.digits(2));
  TRY(in.one_of("-"));
  f.day = TRY(in.digits(2));
  TRY(in.one_of("Tt"));
  f.hour = TRY(in.digits(2));
  TRY(in.one_of(":"));
  f.minute = TRY(in.digits(2));
  TRY(in.one_of(":"));
  f.second = TRY(in.digits(2));
  if (in.take('.')) f.nanos = TRY(in.fraction());
  // A date and time without an offset names no single instant.
  if (in.at_end()) return parse_failure(kNotEnough);
  f.offset_minutes = TRY(read_offset(in));
  if (!in.at_end()) return parse_failure(kTrailingInput);
  return f;
}

Result<Timestamp> to_timestamp(const Fields& f) {
  if (f.month < 1 || f.month > 12 || f.hour > 23 || f.minute > 59 || f.second > 60) return parse_failure(kOutOfRange);
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return parse_failure(kOutOfRange);

  const bool leap_second = f.second == 60;
  const std::int64_t local = sys_days{date}.time_since_epoch().count() * kSecondsPerDay + f.hour * 3600 +
                             f.minute * 60 + (leap_second ? 59 : f.second);
  std::int64_t utc = local - std::int64_t{f.offset_minutes} * 60;
  if (leap_second) {
    // A leap second ends a UTC day. UNIX time has no room for it, so it counts as the first
    // second of the next day, as POSIX time normalisation does.
    if (floor_div(utc, kSecondsPerDay) * kSecondsPerDay + kSecondsPerDay - 1 != utc) return parse_failure(kImpossible);
    utc += 1;
  }
  if (utc < kEarliestSeconds || utc > kLatestSeconds) return parse_failure(kOutOfRange);
  return Timestamp{utc, f.nanos};
}

}  // namespace

Timestamp Timestamp::from_sys_time(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return Timestamp{seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count())};
}

std::optional<std::chrono::system_clock::time_point> Timestamp::to_sys_time() const {
  const Timestamp t = normalised(*this);
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(t.seconds, std::int64_t{kNanosPerSecond}, &nanos) ||
      __builtin_add_overflow(nanos, std::int64_t{t.nanos}, &nanos))
    return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{nanos}));
}

std::string format_rfc3339(Timestamp time) {
  const Timestamp t = normalised(time);
  return date_time_text(t.seconds, t.nanos) + "Z";
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  return format_rfc3339(Timestamp::from_sys_time(time));
}

std::string format_rfc3339_with_offset(Timestamp time, std::chrono::minutes offset) {
  const Timestamp t = normalised(time);
  const std::int64_t minutes = offset.count();
  const std::int64_t magnitude = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{}{:02}:{:02}", date_time_text(t.seconds + minutes * 60, t.nanos), minutes < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

std::string format_rfc3339_local(Timestamp time) {
  const Timestamp t = normalised(time);
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  // Offsets of old local mean times carry seconds; text has whole minutes only, so the offset is
  // cut to minutes and the local fields follow it, which keeps the written instant exact.
  const long offset_seconds = ::localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
  return format_rfc3339_with_offset(t, std::chrono::minutes{offset_seconds / 60});
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  const Fields fields = TRY(read_fields(text));
  return to_timestamp(fields);
}

}  // namespace brimvale
