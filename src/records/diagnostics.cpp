/*
 * Writes one diagnostic step as a JSON object, with its stage as a word.
 */
#include "records/diagnostics.h"

#include "records/enums.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const DiagnosticStepResult& result) {
  nlohmann::ordered_json value;
  value["stage"] = json::word_of(result.stage);
  value["success"] = result.success;
  // A missing latency becomes null, keeping it distinct from a measured 0.
  value["latencyMs"] = result.latency_ms ? nlohmann::ordered_json(*result.latency_ms) : nlohmann::ordered_json();
  value["detail"] = result.detail;
  return value;
}

}  // namespace brimvale
