/*
 * Checks that advancing the manual clock moves wall and steady time together, while setting the
 * wall clock moves it alone.
 */
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include "util/rfc3339.h"

namespace brimvale::test_support {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvancesBothClocksButSettingTheWallClockLeavesElapsedTimeAlone) {
  ManualClock clock;
  EXPECT_EQ(format_rfc3339(clock.now()), "2026-01-31T00:15:30Z");
  const auto steady_start = clock.steady_now();

  clock.advance(1500ms);
  EXPECT_EQ(format_rfc3339(clock.now()), "2026-01-31T00:15:31.500Z");
  EXPECT_EQ(clock.steady_now() - steady_start, 1500ms);

  // A default time_point is the Unix epoch, so the wall clock jumps back decades here.
  clock.set_now(std::chrono::system_clock::time_point{});
  EXPECT_EQ(format_rfc3339(clock.now()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(clock.steady_now() - steady_start, 1500ms);
}

}  // namespace
}  // namespace brimvale::test_support
