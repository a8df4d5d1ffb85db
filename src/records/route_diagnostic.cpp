/*
 * Writes a route diagnostic as a JSON object whose key order is the order of the assignments.
 */
#include "records/route_diagnostic.h"

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const LocalRouteDiagnostic& diagnostic) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = diagnostic.timestamp;
  // Enums go out as their table words, so ConnectTimeout becomes "connect_timeout"; a bare enum
  // would be written as a number.
  out["category"] = json::word_of(diagnostic.category);
  out["code"] = diagnostic.code;
  out["message"] = diagnostic.message;
  out["target"] = json::word_of(diagnostic.target);
  out["stage"] = diagnostic.stage;
  out["elapsedMs"] = diagnostic.elapsed_ms;
  out["httpStatus"] = diagnostic.http_status;
  out["attribution"] = diagnostic.attribution;
  return out;
}

}  // namespace brimvale
