/*
 * Reads the local route's settings document, lease and settings argument through the header's
 * field tables, and writes its records as JSON by hand. The writers nest: the document and the
 * status both write their settings through the settings writer, which writes each allowed URL
 * through the rule writer.
 */
#include "records/local_route.h"

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "records/json_list.h"
#include "util/json_write.h"

namespace brimvale {

namespace local_route {

// Also the fallback the field table names for `allowedUrls`, so settings without that key get
// these two rules.
std::vector<Rule> default_allowed_urls() {
  return {Rule{std::string(kChatgptCodexUrl), true}, Rule{std::string(kOpenaiApiUrl), true}};
}

}  // namespace local_route

Result<local_route::RouteDocument> deserialize_route_document(std::string_view text) {
  return json::read_document<local_route::RouteDocument>(text);
}

Result<local_route::Lease> deserialize_lease(std::string_view text) {
  return json::read_document<local_route::Lease>(text);
}

Result<local_route::RouteSettings> deserialize_route_settings(const json::Value& value) {
  return json::read_value<local_route::RouteSettings>(value);
}

namespace local_route {

nlohmann::ordered_json to_json_value(const Rule& rule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = rule.url;
  out["enabled"] = rule.enabled;
  return out;
}

nlohmann::ordered_json to_json_value(const RouteSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["listenPort"] = settings.listen_port;
  out["mode"] = json::word_of(settings.mode);
  out["upstream"] = json::word_of(settings.upstream);
  out["outboundProxy"] = settings.outbound_proxy;
  out["allowedUrls"] = to_json_array(settings.allowed_urls);
  return out;
}

nlohmann::ordered_json to_json_value(const RouteDocument& document) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = document.schema_version;
  out["revision"] = document.revision;
  out["enabled"] = document.enabled;
  out["settings"] = to_json_value(document.settings);
  // The stored document carries the token; the status record below has no field for it.
  out["accessToken"] = document.access_token;
  return out;
}

nlohmann::ordered_json to_json_value(const LocalRouteStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["revision"] = status.revision;
  out["enabled"] = status.enabled;
  out["running"] = false;
  out["settings"] = to_json_value(status.settings);
  out["endpoint"] = status.endpoint;
  // All five are written as the number 0, `lastStatus` included, whereas the two texts after them
  // are null.
  for (const char* counter : {"requests", "active", "completed", "failed", "lastStatus"}) out[counter] = 0;
  out["lastError"] = nullptr;
  out["lastDiagnostic"] = nullptr;
  // Qualified because these two writers belong to the outer namespace, and the overloads declared
  // in `local_route` hide outer ones from ordinary lookup.
  out["codex"] = brimvale::to_json_value(status.codex);
  out["stability"] = brimvale::to_json_value(status.stability);
  return out;
}

nlohmann::ordered_json to_json_value(const Lease& lease) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configPath"] = lease.config_path;
  out["original"] = lease.original;
  out["installed"] = lease.installed;
  out["backupName"] = lease.backup_name;
  return out;
}

}  // namespace local_route

}  // namespace brimvale
