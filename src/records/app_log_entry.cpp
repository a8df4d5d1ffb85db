/*
 * Writes an entry by position, matching the "0" to "4" fields its Record declares.
 */
#include "records/app_log_entry.h"

#include <nlohmann/json.hpp>

namespace brimvale {

nlohmann::ordered_json to_json_value(const Entry& entry) {
  return nlohmann::ordered_json::array({entry.time_ms, entry.level, entry.source, entry.message, entry.count});
}

}  // namespace brimvale
