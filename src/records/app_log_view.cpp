/*
 * Turns log view records into JSON objects whose keys keep the order they are assigned in. The
 * snapshot's writer runs the entry's writer over its lines and keeps their order.
 */
#include "records/app_log_view.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const AppLogEntryView& entry) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["timestamp"] = entry.timestamp;
  value["level"] = entry.level;
  value["source"] = entry.source;
  value["message"] = entry.message;
  value["count"] = entry.count;
  return value;
}

nlohmann::ordered_json to_json_value(const AppLogSnapshot& snapshot) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : snapshot.entries) entries.push_back(to_json_value(entry));
  // The finished array is moved in below, so a long log is not copied a second time.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["entries"] = std::move(entries);
  value["retentionHours"] = snapshot.retention_hours;
  value["maxBytes"] = snapshot.max_bytes;
  value["storageError"] = snapshot.storage_error;
  return value;
}

}  // namespace brimvale
