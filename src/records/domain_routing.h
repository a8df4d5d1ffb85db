#pragma once
// The domain route for AI tools: its policy, the stored document `local-routing/domains.json`, the
// built-in presets and the `policy` argument of `save_domain_route`. Every record here refuses keys it
// does not know.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.h"
#include "util/result.h"

namespace brimvale {

namespace domain_route {

struct Policy {
  std::vector<std::string> domains;  // built from the presets in `tools` and from `custom_domains`
  std::string target;
  std::vector<std::string> tools;
  std::vector<std::string> custom_domains;
  bool operator==(const Policy&) const = default;
};

// The content of `local-routing/domains.json`. Versions and domain rules are the loader's checks.
struct Document {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  bool enabled = false;
  Policy draft;
  std::optional<Policy> applied;  // none before the first apply
  bool operator==(const Document&) const = default;
};

// One built-in AI-tool preset.
struct Preset {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
  std::string note;
  std::vector<std::string> sources;
  bool operator==(const Preset&) const = default;
};

// The draft policy as the page edits it; read only, never written back.
struct Selection {
  std::vector<std::string> tools;
  std::vector<std::string> custom_domains;
  std::string target;
  bool operator==(const Selection&) const = default;
};

// Writers in table order, beside the records so that argument-dependent lookup finds them.
[[nodiscard]] nlohmann::ordered_json to_json_value(const Policy& policy);
[[nodiscard]] nlohmann::ordered_json to_json_value(const Document& document);
[[nodiscard]] nlohmann::ordered_json to_json_value(const Preset& preset);

}  // namespace domain_route

// The schema every domain-route document is written with and the only one a loader accepts.
inline constexpr std::uint32_t kDomainRouteSchemaVersion = 1;
// The preset a new document's draft starts from.
inline constexpr std::string_view kDefaultDomainRoutePreset = "openai";

// The built-in AI-tool presets in registry order, read from the text built into the program.
[[nodiscard]] const std::vector<domain_route::Preset>& domain_route_presets();
// The draft of a new document: the default preset's domains, no custom domains, no target.
[[nodiscard]] domain_route::Policy default_domain_policy();
// The document while `domains.json` does not exist: version 1, revision 0, off, the default draft,
// nothing applied. It is not written until the first change.
[[nodiscard]] domain_route::Document default_domain_route_document();

// Stored text of `local-routing/domains.json`.
[[nodiscard]] Result<domain_route::Document> deserialize_domain_route_document(std::string_view text);
// The built-in registry: a JSON array of presets.
[[nodiscard]] Result<std::vector<domain_route::Preset>> deserialize_preset_registry(std::string_view text);
// The `policy` argument of `save_domain_route`.
[[nodiscard]] Result<domain_route::Selection> deserialize_selection(const json::Value& value);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<domain_route::Policy> {
  using T = domain_route::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::domains>("domains"),
      required<&T::target>("target"),
      with_default<&T::tools>("tools"),
      with_default<&T::custom_domains>("customDomains"),
  };
};

template <>
struct Record<domain_route::Document> {
  using T = domain_route::Document;
  static constexpr std::string_view name = "Document";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::schema_version>("schemaVersion"),
      required<&T::revision>("revision"),
      required<&T::enabled>("enabled"),
      required<&T::draft>("draft"),
      optional<&T::applied>("applied"),
  };
};

template <>
struct Record<domain_route::Preset> {
  using T = domain_route::Preset;
  static constexpr std::string_view name = "Preset";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::id>("id"),
      required<&T::name>("name"),
      required<&T::domains>("domains"),
      required<&T::note>("note"),
      required<&T::sources>("sources"),
  };
};

template <>
struct Record<domain_route::Selection> {
  using T = domain_route::Selection;
  static constexpr std::string_view name = "Selection";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&T::tools>("tools"),
      required<&T::custom_domains>("customDomains"),
      required<&T::target>("target"),
  };
};

}  // namespace brimvale::json
