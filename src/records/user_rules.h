#pragma once
// The user's own routing rules: one rule, the stored document `user-rules.json` with its history,
// the views the rule commands return and the metadata of a rule in the rules' text form. Every record
// read here refuses keys it does not know.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enums.h"
#include "util/json_read.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brimvale {

struct UserRule {
  std::string id;
  bool enabled = false;
  std::string rule;  // in the core's rule syntax; the grammar is checked by the rule store, not here
  std::string note;
  bool operator==(const UserRule&) const = default;
};

// One earlier rule set kept in the document's history.
struct UserRulesRevision {
  std::string id;
  Timestamp created_at;
  std::vector<UserRule> rules;
  bool operator==(const UserRulesRevision&) const = default;
};

// The content of `user-rules.json`. Counts and versions are the rule store's checks.
struct UserRulesDocument {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  Timestamp updated_at;
  std::vector<UserRule> rules;
  std::vector<UserRulesRevision> history;
  bool operator==(const UserRulesDocument&) const = default;
};

// One history line as the page lists it.
struct UserRulesHistoryEntry {
  std::string id;
  Timestamp created_at;
  std::uint64_t count = 0;
  bool operator==(const UserRulesHistoryEntry&) const = default;
};

// The result of `get_user_rules`, `save_user_rules` and `rollback_user_rules`.
struct UserRulesView {
  std::uint64_t revision = 0;
  std::vector<UserRule> rules;
  std::vector<UserRulesHistoryEntry> history;
  std::vector<std::string> targets;
  std::vector<std::string> warnings;
  std::optional<RoutingMode> routing_mode;  // of the active profile; none without one
  bool operator==(const UserRulesView&) const = default;
};

// The result of `validate_user_rules`.
struct UserRulesValidation {
  bool valid = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<UserRule> normalized_rules;
  std::string preview;
  bool operator==(const UserRulesValidation&) const = default;
};

// The metadata line of one rule in the rules' text form. An absent key reads as empty id, enabled,
// empty note; what an empty id means for the rule is the text form's business.
struct TextMetadata {
  std::string id;
  bool enabled = true;
  std::string note;
  bool operator==(const TextMetadata&) const = default;
};

// The raw bytes of `user-rules.json` (strings must be UTF-8).
[[nodiscard]] Result<UserRulesDocument> deserialize_user_rules_document(std::string_view bytes);
// The JSON after the marker of a metadata line.
[[nodiscard]] Result<TextMetadata> deserialize_text_metadata(std::string_view text);
// One element of the `rules` argument of `validate_user_rules` and `save_user_rules`.
[[nodiscard]] Result<UserRule> deserialize_user_rule_input(const json::Value& value);

// Same length and, position by position, the same flag and byte-for-byte the same id, rule and note.
[[nodiscard]] bool user_rule_lists_equal(const std::vector<UserRule>& a, const std::vector<UserRule>& b);

// Keys in table order, times as RFC 3339 UTC text.
[[nodiscard]] nlohmann::ordered_json to_json_value(const UserRule& rule);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UserRulesRevision& revision);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UserRulesDocument& document);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UserRulesHistoryEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UserRulesView& view);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UserRulesValidation& validation);
[[nodiscard]] nlohmann::ordered_json to_json_value(const TextMetadata& metadata);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<UserRule> {
  static constexpr std::string_view name = "UserRule";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&UserRule::id>("id"),
      required<&UserRule::enabled>("enabled"),
      required<&UserRule::rule>("rule"),
      with_default<&UserRule::note>("note"),
  };
};

template <>
struct Record<UserRulesRevision> {
  static constexpr std::string_view name = "UserRulesRevision";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&UserRulesRevision::id>("id"),
      required<&UserRulesRevision::created_at>("createdAt"),
      required<&UserRulesRevision::rules>("rules"),
  };
};

template <>
struct Record<UserRulesDocument> {
  static constexpr std::string_view name = "UserRulesDocument";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&UserRulesDocument::schema_version>("schemaVersion"),
      required<&UserRulesDocument::revision>("revision"),
      required<&UserRulesDocument::updated_at>("updatedAt"),
      required<&UserRulesDocument::rules>("rules"),
      required<&UserRulesDocument::history>("history"),
  };
};

template <>
struct Record<TextMetadata> {
  static constexpr std::string_view name = "TextMetadata";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      with_default<&TextMetadata::id>("id"),
      with_default<&TextMetadata::enabled, true>("enabled"),
      with_default<&TextMetadata::note>("note"),
  };
};

}  // namespace brimvale::json
