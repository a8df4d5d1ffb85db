#pragma once
// Small pieces the record writers share: absent values become null with their key kept.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_value.h"
#include "util/json_write.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

[[nodiscard]] inline std::optional<std::string> optional_time_text(const std::optional<Timestamp>& time) {
  if (!time) return std::nullopt;
  return format_rfc3339(*time);
}

[[nodiscard]] inline std::optional<std::string> optional_uuid_text(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// A nested record, or null; found through the record's own `to_json_value`.
template <typename T>
[[nodiscard]] nlohmann::ordered_json optional_record(const std::optional<T>& record) {
  if (!record) return nullptr;
  return to_json_value(*record);
}

}  // namespace brimvale
