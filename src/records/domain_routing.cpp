/*
 * Parses the built-in preset registry once, derives the first draft policy and document from it,
 * and converts domain-route records to and from JSON. The default document calls the default
 * policy, which calls the preset list, so the first use of any of the three triggers the parse.
 * Reading follows the field tables in the header while writing is spelled out by hand here, so a
 * stored key that is added or renamed must change in both places or the document no longer loads.
 */
#include "records/domain_routing.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "records/json_list.h"

namespace brimvale {
namespace {

// Each preset lists its own domains bare and then as a wildcard over their subdomains, already in
// the form the domain check leaves them in, so the default draft needs no normalising.
constexpr std::string_view kPresetRegistry = R"([
  {
    "id": "openai",
    "name": "OpenAI · ChatGPT / API",
    "domains": [
      "openai.com", "*.openai.com", "chatgpt.com", "*.chatgpt.com", "chat.com", "*.chat.com",
      "oaistatic.com", "*.oaistatic.com", "oaiusercontent.com", "*.oaiusercontent.com", "sora.com", "*.sora.com"
    ],
    "note": "OpenAI 自有服务与资源域名；不自动包含共享登录、支付、客服或语音 IP。",
    "sources": ["https://help.openai.com/en/articles/9247338-network-recommendations-for-chatgpt-errors-on-web-and-apps"]
  },
  {
    "id": "claude",
    "name": "Claude · 网页 / API",
    "domains": ["claude.ai", "*.claude.ai", "claude.com", "*.claude.com", "anthropic.com", "*.anthropic.com"],
    "note": "Claude 与 Anthropic 服务域名；第三方登录及共享资源仍沿用原规则。",
    "sources": ["https://docs.anthropic.com/en/api/ip-addresses"]
  },
  {
    "id": "gemini",
    "name": "Gemini · 网页 / AI Studio / API",
    "domains": ["gemini.google.com", "aistudio.google.com", "generativelanguage.googleapis.com"],
    "note": "仅 Gemini 主入口及 API；不接管整个 Google 域名，Google 登录和共享资源可按需自定义。",
    "sources": ["https://support.google.com/gemini/", "https://ai.google.dev/gemini-api/docs"]
  }
])";

}  // namespace

// The list is a function-local static, so the parse runs on the first call, once even if threads
// race for it, and the returned reference stays valid until static destruction.
const std::vector<domain_route::Preset>& domain_route_presets() {
  // The text is part of the program: a registry that does not read is a defect of the build (the
  // record tests read it), not a condition a user could meet or mend.
  static const std::vector<domain_route::Preset> presets = [] {
    auto read = deserialize_preset_registry(kPresetRegistry);
    if (!read) std::abort();
    return std::move(*read);
  }();
  return presets;
}

domain_route::Policy default_domain_policy() {
  domain_route::Policy policy;
  policy.tools = {std::string(kDefaultDomainRoutePreset)};
  for (const auto& preset : domain_route_presets()) {
    // With the default id "openai" this copies that preset's twelve domains in registry order. If
    // no id matched, `domains` would stay empty without an error while `tools` still named the
    // preset, so the constant and the registry must change together.
    if (preset.id == kDefaultDomainRoutePreset) policy.domains = preset.domains;
  }
  return policy;
}

domain_route::Document default_domain_route_document() {
  return domain_route::Document{
      .schema_version = kDomainRouteSchemaVersion,
      .revision = 0,
      .enabled = false,
      .draft = default_domain_policy(),
      .applied = std::nullopt,
  };
}

Result<domain_route::Document> deserialize_domain_route_document(std::string_view text) {
  return json::read_document<domain_route::Document>(text);
}

Result<std::vector<domain_route::Preset>> deserialize_preset_registry(std::string_view text) {
  return json::read_document<std::vector<domain_route::Preset>>(text);
}

// Takes a value that is already parsed, since the selection arrives as a command argument, not as
// stored text.
Result<domain_route::Selection> deserialize_selection(const json::Value& value) {
  return json::read_value<domain_route::Selection>(value);
}

namespace domain_route {

// An ordered object keeps its keys in the order they are assigned, so the order of these lines is
// the order in the output.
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
  // Null goes in first so the key is present even before any apply; a policy then replaces it in
  // place.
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
