#pragma once
// The application log as the page's log view receives it: the result of `application_logs`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brimvale {

// One line as shown: the level's word and the source's label in place of their numbers.
struct AppLogEntryView {
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch of the first occurrence
  std::string level;           // "info", "warn" or "error"
  std::string source;          // "应用", "运行", ...
  std::string message;
  std::uint32_t count = 0;

  bool operator==(const AppLogEntryView&) const = default;
};

struct AppLogSnapshot {
  std::vector<AppLogEntryView> entries;  // newest first
  std::uint32_t retention_hours = 0;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> storage_error;

  bool operator==(const AppLogSnapshot&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const AppLogEntryView& entry);
// Keys in this order: entries, retentionHours, maxBytes, storageError (null when there is none).
[[nodiscard]] nlohmann::ordered_json to_json_value(const AppLogSnapshot& snapshot);

}  // namespace brimvale
