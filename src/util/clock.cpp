/*
 * Forwards both readings to the standard clocks; the shared instance is stateless and built on
 * first use.
 */
#include "util/clock.h"

namespace brimvale {

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace brimvale
