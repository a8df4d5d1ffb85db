/*
 * Renders the core's run status and probe result as ordered JSON, with the phase as its word.
 */
#include "records/runtime.h"

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {

std::string core_run_state_name(CoreRunState state) { return std::string(json::word_of(state)); }

nlohmann::ordered_json to_json_value(const RuntimeStatus& status) {
  nlohmann::ordered_json value;
  // The state text is copied as held, not derived from the phase, so whoever fills the record must
  // keep the two in agreement.
  value["state"] = status.state;
  value["phase"] = json::word_of(status.phase);
  value["binaryAvailable"] = status.binary_available;
  value["binaryPath"] = status.binary_path;
  value["version"] = status.version;
  value["configPath"] = status.config_path;
  value["message"] = status.message;
  value["pid"] = status.pid;
  // The time needs formatting before it can be stored, hence the branch; without the else the key
  // would be missing instead of null.
  if (status.started_at) {
    value["startedAt"] = format_rfc3339(*status.started_at);
  } else {
    value["startedAt"] = nullptr;
  }
  value["lastError"] = status.last_error;
  return value;
}

nlohmann::ordered_json to_json_value(const CoreProbeResult& result) {
  nlohmann::ordered_json value;
  value["available"] = result.available;
  value["path"] = result.path;
  value["version"] = result.version;
  value["message"] = result.message;
  return value;
}

}  // namespace brimvale
