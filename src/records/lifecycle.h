#pragma once
// AppLifecycleStatus: the lifecycle word as the page sees it, the result of `app_lifecycle_status` and
// the payload of "app-lifecycle".

#include <cstdint>
#include <string>

namespace brimvale {

struct AppLifecycleStatus {
  std::uint64_t generation = 0;
  std::string phase;

  bool operator==(const AppLifecycleStatus&) const = default;
};

// The status of one lifecycle word.
[[nodiscard]] AppLifecycleStatus app_lifecycle_status(std::uint64_t word);

// Compact JSON with the keys in the order `generation`, `phase`.
[[nodiscard]] std::string to_json(const AppLifecycleStatus& status);

}  // namespace brimvale
