/*
 * Keeps a wall time and a steady time as plain values behind one mutex and changes them only on
 * request. advance() moves both, while set_now() moves the wall time alone and may move it
 * backwards.
 */
#include "support/manual_clock.h"

namespace brimvale::test_support {
namespace {

constexpr std::chrono::seconds kDefaultStart{1'769'818'530};  // 2026-01-31T00:15:30Z
constexpr std::chrono::hours kSteadyStart{1000};

}  // namespace

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::time_point(kDefaultStart)) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point(kSteadyStart)) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  const std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  const std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  const std::lock_guard lock(mutex_);
  // Both move under one lock, so no reader sees the clock between the two additions. Separate
  // calls to now() and steady_now() can still fall on either side of an advance.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
}

void ManualClock::set_now(std::chrono::system_clock::time_point time) {
  const std::lock_guard lock(mutex_);
  wall_ = time;
}

}  // namespace brimvale::test_support
