#pragma once
// A clock that moves only when the test moves it. Safe to read from other threads.

#include <chrono>
#include <mutex>

#include "util/clock.h"

namespace brimvale::test_support {

class ManualClock final : public Clock {
 public:
  // Starts at 2026-01-31T00:15:30Z on the wall clock and at an arbitrary steady point.
  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point start);

  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;

  // Moves both clocks forward by `step`.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone, as a user or a time service would; the steady clock stays.
  void set_now(std::chrono::system_clock::time_point time);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace brimvale::test_support
