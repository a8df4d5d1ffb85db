#include "records/domain_routing.h"

#include <nlohmann/json.hpp>

#include "records/json_list.h"

namespace brimvale {

Result<domain_route::Document> deserialize_domain_route_document(std::string_view text) {
  return json::read_document<domain_route::Document>(text);
}

Result<std::vector<domain_route::Preset>> deserialize_preset_registry(std::string_view text) {
  return json::read_document<std::vector<domain_route::Preset>>(text);
}

Result<domain_route::Selection> deserialize_selection(const json::Value& value) {
  return json::read_value<domain_route::Selection>(value);
}

namespace domain_route {

nlohmann::ordered_json to_json_value(const Policy& policy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["domains"] = policy.domains;
  out["target"] = policy.target;
  out["tools"] = policy.tools;
  out["customDomains"] = policy.custom_domains;
  return out;
}

nlohmann::ordered_json to_json_value(const Document& document) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = document.schema_version;
  out["revision"] = document.revision;
  out["enabled"] = document.enabled;
  out["draft"] = to_json_value(document.draft);
  out["applied"] = nullptr;
  if (document.applied) out["applied"] = to_json_value(*document.applied);
  return out;
}

nlohmann::ordered_json to_json_value(const Preset& preset) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = preset.id;
  out["name"] = preset.name;
  out["domains"] = preset.domains;
  out["note"] = preset.note;
  out["sources"] = preset.sources;
  return out;
}

}  // namespace domain_route

}  // namespace brimvale
