/*
 * Writes a configuration summary as a JSON object, copying counts, flags and lists as they stand,
 * without sorting or checking them.
 */
#include "records/config_summary.h"

#include <nlohmann/json.hpp>

namespace brimvale {

nlohmann::ordered_json to_json_value(const ConfigSummary& summary) {
  // Starts as null and becomes an object at the first key; the order of the assignments is the
  // order of the output.
  nlohmann::ordered_json value;
  value["format"] = summary.format;
  value["nodeCount"] = summary.node_count;
  value["proxyGroupCount"] = summary.proxy_group_count;
  value["proxyProviderCount"] = summary.proxy_provider_count;
  value["ruleCount"] = summary.rule_count;
  value["ruleProviderCount"] = summary.rule_provider_count;
  value["dnsConfigured"] = summary.dns_configured;
  value["tunConfigured"] = summary.tun_configured;
  value["nodeProtocols"] = summary.node_protocols;
  value["proxyGroupTypes"] = summary.proxy_group_types;
  value["unsupportedGroupTypes"] = summary.unsupported_group_types;
  value["warnings"] = summary.warnings;
  return value;
}

}  // namespace brimvale
