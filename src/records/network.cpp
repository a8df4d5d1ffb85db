/*
 * Turns reachability checks, the safety report and the ingress state into JSON. The report calls
 * the list overload for its checks, which in turn calls the overload for a single check. Enums go
 * out as the words of their tables, so their spelling is not set here.
 */
#include "records/network.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {

std::string network_mode_name(NetworkMode mode) { return std::string(json::word_of(mode)); }

nlohmann::ordered_json to_json_value(const ProbeCheck& check) {
  // A default value is null and becomes an object at the first keyed assignment; the keys then
  // keep the order of the lines below.
  nlohmann::ordered_json value;
  value["target"] = check.target;
  value["url"] = check.url;
  value["success"] = check.success;
  value["expectedStatus"] = check.expected_status;
  value["actualStatus"] = check.actual_status;
  value["latencyMs"] = check.latency_ms;
  value["detail"] = check.detail;
  // The key is written either way, so a check that did get an answer still carries it, as null.
  if (check.failure_kind) {
    value["failureKind"] = json::word_of(*check.failure_kind);
  } else {
    value["failureKind"] = nullptr;
  }
  return value;
}

nlohmann::ordered_json to_json_value(const std::vector<ProbeCheck>& checks) {
  // The explicit array matters for an empty list: the loop adds nothing then, and a default value
  // would stay null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& check : checks) list.push_back(to_json_value(check));
  return list;
}

nlohmann::ordered_json to_json_value(const NetworkSafetyReport& report) {
  nlohmann::ordered_json value;
  value["success"] = report.success;
  value["proxyEndpoint"] = report.proxy_endpoint;
  value["checks"] = to_json_value(report.checks);
  // An empty list stays an array: the page iterates it without a null check.
  value["warnings"] = nlohmann::ordered_json::array();
  for (const auto& warning : report.warnings) value["warnings"].push_back(warning);
  return value;
}

nlohmann::ordered_json to_json_value(const IngressStatus& status) {
  nlohmann::ordered_json value;
  value["state"] = json::word_of(status.state);
  value["message"] = status.message;
  return value;
}

}  // namespace brimvale
