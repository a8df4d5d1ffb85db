#pragma once
// One delay test of a proxy or group, as the controller's delay routes and the health checks run it:
// the control file's node scripts decide the outcome, and every attempt lands in the history.

#include "state.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_mihomo {

template <typename Int>
std::optional<Int> parse_int(const std::string& text) {
  Int value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Status ranges as the delay endpoints and groups take them ("200", "204/301", "200-299", "200,204", "*").
struct StatusRanges {
  std::vector<std::pair<int, int>> ranges;
  [[nodiscard]] bool accepts(int status) const;
};

[[nodiscard]] std::optional<StatusRanges> parse_expected(const std::string& text);

enum class DelayKind { Measured, TimedOut, Failed };

struct DelayOutcome {
  DelayKind kind = DelayKind::Failed;
  long delay = 0;
};

// Tests `name` through its current chain; a measured delay of 0 is a failure, as the core has it.
[[nodiscard]] DelayOutcome run_delay_test(CoreState& state, const std::string& name, const std::string& url, long timeout_ms,
                                          const StatusRanges& expected);

}  // namespace fake_mihomo
