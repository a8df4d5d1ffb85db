#pragma once
// Adapter counters a test scripts: each read answers the next table, and the last one again once the
// script is used up. With a clock, each read first moves it by `step`, so samples lie exactly that far
// apart. Safe to read from other threads.

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/network_counters.h"
#include "support/manual_clock.h"

namespace brimvale::test_support {

class ScriptedNetworkCounters final : public platform::NetworkCounterSource {
 public:
  using Table = std::vector<platform::AdapterTotals>;

  ScriptedNetworkCounters() = default;
  ScriptedNetworkCounters(ManualClock& clock, std::chrono::nanoseconds step) : clock_(&clock), step_(step) {}

  void push(Table table) {
    const std::scoped_lock lock(mutex_);
    script_.push_back(std::move(table));
  }

  [[nodiscard]] std::size_t reads() const {
    const std::scoped_lock lock(mutex_);
    return reads_;
  }

  [[nodiscard]] Result<Table> read_totals() const override {
    const std::scoped_lock lock(mutex_);
    ++reads_;
    if (clock_ != nullptr) clock_->advance(step_);
    if (script_.empty()) return Table{};
    Table table = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return table;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Table> script_;
  mutable std::size_t reads_ = 0;
  ManualClock* clock_ = nullptr;
  std::chrono::nanoseconds step_{0};
};

}  // namespace brimvale::test_support
