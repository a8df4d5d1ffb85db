#pragma once
// The clock every time-stamping and time-measuring component reads, so tests can set the time.

#include <chrono>

namespace brimvale {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what is written into records and documents.
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time: what elapsed durations and deadlines are measured with.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
};

// One shared SystemClock for the application's wiring.
[[nodiscard]] const Clock& system_clock();

}  // namespace brimvale
