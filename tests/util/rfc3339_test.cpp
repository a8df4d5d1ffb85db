#include "util/rfc3339.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale {
namespace {

using std::chrono::minutes;

constexpr std::int64_t kSample = 1'769'818'530;             // 2026-01-31T00:15:30Z
constexpr std::int64_t kYearZero = -62'167'219'200;         // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253'402'300'799;       // 9999-12-31T23:59:59Z
constexpr std::int64_t kNewYear2027 = 1'798'761'600;        // 2027-01-01T00:00:00Z

struct WriteCase {
  Timestamp time;
  std::string expected;
};

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  const WriteCase cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{kSample, 0}, "2026-01-31T00:15:30Z"},
      {{kSample, 250'000'000}, "2026-01-31T00:15:30.250Z"},
      {{kSample, 1'000'000}, "2026-01-31T00:15:30.001Z"},
      {{kSample, 250'500'000}, "2026-01-31T00:15:30.250500Z"},
      {{kSample, 1'000}, "2026-01-31T00:15:30.000001Z"},
      {{kSample, 123'456'789}, "2026-01-31T00:15:30.123456789Z"},
      {{kSample, 1}, "2026-01-31T00:15:30.000000001Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{1'709'208'000, 0}, "2024-02-29T12:00:00Z"},
      {{kYearZero, 0}, "0000-01-01T00:00:00Z"},
      {{kLastSecond, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.expected) << c.expected;
}

TEST(Rfc3339, WritesSystemClockTimesToTheNanosecond) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(kSample)) -
                    std::chrono::nanoseconds(1);
  EXPECT_EQ(format_rfc3339(time), "2026-01-31T00:15:29.999999999Z");
}

struct OffsetWriteCase {
  Timestamp time;
  minutes offset;
  std::string expected;
};

TEST(Rfc3339, WritesLocalFieldsWithTheirOffset) {
  const OffsetWriteCase cases[] = {
      {{kSample, 250'000'000}, minutes(480), "2026-01-31T08:15:30.250+08:00"},
      {{kSample, 0}, minutes(-330), "2026-01-30T18:45:30-05:30"},
      {{kSample, 0}, minutes(0), "2026-01-31T00:15:30+00:00"},
      {{0, 1'000}, minutes(-60), "1969-12-31T23:00:00.000001-01:00"},
      {{kNewYear2027 - 1, 0}, minutes(345), "2027-01-01T05:44:59+05:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_with_offset(c.time, c.offset), c.expected);
    EXPECT_EQ(parse_rfc3339(c.expected), c.time) << c.expected;
  }
}

// Sets the process time zone for one test and puts the previous one back.
class LocalZone : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void use_zone(const char* posix_rule) {
    setenv("TZ", posix_rule, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(LocalZone, WritesTheOffsetInForceAtTheInstant) {
  use_zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(format_rfc3339_local({kSample, 0}), "2026-01-30T19:15:30-05:00");
  EXPECT_EQ(format_rfc3339_local({kSample + 180 * 86'400, 250'000'000}), "2026-07-29T20:15:30.250-04:00");
  use_zone("<+0530>-5:30");
  EXPECT_EQ(format_rfc3339_local({kSample, 0}), "2026-01-31T05:45:30+05:30");
  use_zone("UTC0");
  EXPECT_EQ(format_rfc3339_local({kSample, 0}), "2026-01-31T00:15:30+00:00");
}

struct ReadCase {
  std::string text;
  Timestamp expected;
};

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  const ReadCase cases[] = {
      {"2026-01-31T00:15:30Z", {kSample, 0}},
      {"2026-01-31t00:15:30z", {kSample, 0}},
      {"2026-01-31T08:15:30.250+08:00", {kSample, 250'000'000}},
      {"2026-01-30T18:45:30-05:30", {kSample, 0}},
      {"2026-01-31T00:15:30-00:00", {kSample, 0}},
      {"2026-03-01T00:30:00+01:00", {1'772'321'400, 0}},  // the offset moves it back into February
      {"2026-01-31T00:15:30.5Z", {kSample, 500'000'000}},
      {"2026-01-31T00:15:30.000000001Z", {kSample, 1}},
      {"2026-01-31T00:15:30.123456789999Z", {kSample, 123'456'789}},  // past the nanosecond is dropped
      {"1969-12-31T23:59:59.5Z", {-1, 500'000'000}},
      {"2024-02-29T12:00:00Z", {1'709'208'000, 0}},
      {"2000-02-29T00:00:00Z", {951'782'400, 0}},
      {"0000-01-01T00:00:00Z", {kYearZero, 0}},
      {"9999-12-31T23:59:59.999999999Z", {kLastSecond, 999'999'999}},
      // A leap second ends a UTC day and counts as the first second of the next.
      {"2026-12-31T23:59:60Z", {kNewYear2027, 0}},
      {"2026-12-31T23:59:60.25Z", {kNewYear2027, 250'000'000}},
      {"2027-01-01T08:59:60+09:00", {kNewYear2027, 0}},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

struct RefusalGroup {
  std::string message;
  std::vector<std::string> texts;
};

TEST(Rfc3339, RefusesMalformedAndImpossibleTimesWithTheParserMessage) {
  const RefusalGroup groups[] = {
      {"premature end of input",
       {"", "2026-01-31", "2026-01-31T08:15", "2026-01-31T08:15:30.", "2026-01-31T08:15:30+08"}},
      {"input is not enough for unique date and time", {"2026-01-31T08:15:30", "2026-01-31T08:15:30.250"}},
      {"input contains invalid characters",
       {"2026-01-31 08:15:30Z", "2026-1-31T08:15:30Z", "+2026-01-31T08:15:30Z", "２０２６-01-31T08:15:30Z",
        "2026-01-31T08:15:30.Z", "2026-01-31T08:15:30+0800", "2026-01-31T08:15:30UTC"}},
      {"trailing input", {"2026-01-31T08:15:30Zjunk", "2026-01-31T08:15:30Z ", "2026-01-31T08:15:30+08:00:00"}},
      {"input is out of range",
       {"2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-01-00T00:00:00Z", "2026-01-32T00:00:00Z",
        "2026-04-31T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-01-31T24:00:00Z",
        "2026-01-31T23:60:00Z", "2026-01-31T23:59:61Z", "2026-01-31T08:15:30+24:00", "2026-01-31T08:15:30+08:60",
        "0000-01-01T00:30:00+01:00",    // before year 0 in UTC
        "9999-12-31T23:59:60Z"}},       // the leap second would end in year 10000
      {"no possible date and time matching input",
       {"2026-01-31T12:00:60Z",
        "2026-12-31T23:59:60+01:00"}},  // 22:59:60 in UTC
  };
  for (const auto& group : groups) {
    for (const auto& text : group.texts) {
      const auto read = parse_rfc3339(text);
      ASSERT_FALSE(read.has_value()) << text;
      EXPECT_EQ(read.error().kind, AppError::Kind::InvalidInput);
      EXPECT_EQ(read.error().text, group.message) << text;
    }
  }
}

TEST(Rfc3339, WrittenTextReadsBackToTheSameInstant) {
  const std::int64_t seconds[] = {kYearZero, -86'401, -1, 0, kSample, kNewYear2027 - 1, kLastSecond};
  const std::uint32_t nanos[] = {0, 1, 999, 1'000, 250'000'000, 999'999'999};
  for (const auto s : seconds) {
    for (const auto n : nanos) {
      const Timestamp time{s, n};
      EXPECT_EQ(parse_rfc3339(format_rfc3339(time)), time) << format_rfc3339(time);
    }
  }
}

TEST(Rfc3339, ConvertsToAndFromTheSystemClock) {
  const auto before_epoch = std::chrono::system_clock::time_point(-std::chrono::milliseconds(1'500));
  EXPECT_EQ(Timestamp::from_sys_time(before_epoch), (Timestamp{-2, 500'000'000}));
  EXPECT_EQ(Timestamp::from_sys_time(before_epoch).to_sys_time(), before_epoch);

  const Timestamp sample{kSample, 123'456'789};
  ASSERT_TRUE(sample.to_sys_time().has_value());
  EXPECT_EQ(Timestamp::from_sys_time(*sample.to_sys_time()), sample);

  // Years the system clock's nanoseconds cannot reach are held, but not converted.
  EXPECT_EQ((Timestamp{kLastSecond, 0}).to_sys_time(), std::nullopt);
  EXPECT_EQ((Timestamp{kYearZero, 0}).to_sys_time(), std::nullopt);
}

TEST(Rfc3339, OrdersInstantsByTimeWhateverTheirOffset) {
  const auto earlier = parse_rfc3339("2026-01-31T08:15:30.999+08:00");
  const auto later = parse_rfc3339("2026-01-31T00:15:31Z");
  ASSERT_TRUE(earlier && later);
  EXPECT_LT(*earlier, *later);
}

}  // namespace
}  // namespace brimvale
