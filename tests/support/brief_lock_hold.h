#pragma once
// The configuration-change lock held for a moment, as a background step holds it right after a start
// or a switch (without counting a change), and let go from a thread of its own.

#include <chrono>
#include <optional>
#include <thread>

#include "storage/config_mutation.h"

namespace brimvale::testing {

class BriefLockHold {
 public:
  explicit BriefLockHold(ConfigurationMutationGuard& guard,
                         std::chrono::milliseconds hold = std::chrono::milliseconds(300))
      : lease_(guard.try_lease(MutationCount::Keep)), held_(lease_.has_value()) {
    releasing_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      lease_.reset();
    });
  }
  ~BriefLockHold() { releasing_.join(); }
  BriefLockHold(const BriefLockHold&) = delete;
  BriefLockHold& operator=(const BriefLockHold&) = delete;

  // Whether the lock was free to take.
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::optional<ConfigurationMutationLease> lease_;
  bool held_;
  std::thread releasing_;
};

}  // namespace brimvale::testing
