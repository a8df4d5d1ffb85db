// Duration conversions that stop at the target's range.

#include "util/saturating_time.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

using namespace std::chrono_literals;

TEST(SaturatingTime, ConversionsStopAtTheTargetsRange) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(saturating_seconds<milliseconds>(7), 7s);
  EXPECT_EQ(saturating_seconds<nanoseconds>(999999999999), nanoseconds::max());
  EXPECT_EQ(saturating_seconds<milliseconds>(std::numeric_limits<std::uint64_t>::max()), milliseconds::max());
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(milliseconds::max()), nanoseconds::max());
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(milliseconds::min()), nanoseconds::min());
  EXPECT_EQ(saturating_duration_cast<nanoseconds>(-3ms), -3ms);
  EXPECT_EQ(saturating_duration_cast<milliseconds>(nanoseconds::max()), milliseconds(nanoseconds::max().count() / 1000000));
  EXPECT_EQ(whole_seconds(-5s), 0u);
  EXPECT_EQ(whole_seconds(2999ms), 2u);
}

}  // namespace
}  // namespace brimvale
