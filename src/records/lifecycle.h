#pragma once
// AppLifecycleStatus: the lifecycle word as the page sees it, the result of `app_lifecycle_status` and
// the payload of "app-lifecycle".

#include <nlohmann/json_fwd.hpp>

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

// The record as a JSON object: `generation`, `phase`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const AppLifecycleStatus& status);


}  // namespace brimvale
