/*
 * Writes the two system proxy records as JSON objects whose keys keep the order of the
 * assignments, so moving a line changes the output.
 */
#include "records/system_proxy_status.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const SystemProxyStatus& status) {
  // Starts as JSON null and becomes an object at the first key assignment.
  nlohmann::ordered_json value;
  value["active"] = status.active;
  value["snapshotPath"] = status.snapshot_path;
  value["platform"] = status.platform;
  return value;
}

nlohmann::ordered_json to_json_value(const SystemProxyCompatibility& result) {
  nlohmann::ordered_json value;
  value["supported"] = result.supported;
  value["systemConfigured"] = result.system_configured;
  value["compatible"] = result.compatible;
  value["expectedProxy"] = result.expected_proxy;
  value["resolvedHttp"] = result.resolved_http;
  value["resolvedHttps"] = result.resolved_https;
  value["detail"] = result.detail;
  return value;
}

}  // namespace brimvale
