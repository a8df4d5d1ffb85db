/*
 * Reads and writes the user's routing rules, from the stored document with its history to the
 * views and validation results. Reading hands over to the generic JSON reader, driven by the
 * `Record` tables in the header; writing assigns the keys by hand, in output order. For types that
 * go both ways, the two sides have to name the same keys.
 */
#include "records/user_rules.h"

#include <nlohmann/json.hpp>

#include "records/json_list.h"

namespace brimvale {

// Checks the shape only: a document with any schema version or revision number that fits its field
// is accepted here.
Result<UserRulesDocument> deserialize_user_rules_document(std::string_view bytes) {
  return json::read_document<UserRulesDocument>(bytes);
}

// `{"enabled":false}` gives an empty id, a disabled flag and an empty note. A `UserRule`, by
// contrast, must state its id and flag.
Result<TextMetadata> deserialize_text_metadata(std::string_view text) {
  return json::read_document<TextMetadata>(text);
}

Result<UserRule> deserialize_user_rule_input(const json::Value& value) { return json::read_value<UserRule>(value); }

// The same rules in another order count as different.
bool user_rule_lists_equal(const std::vector<UserRule>& a, const std::vector<UserRule>& b) {
  // A rule is exactly its four keys, so member-wise equality is the comparison the store needs.
  return a == b;
}

// `note` is written even when empty, although the reader lets it be absent.
nlohmann::ordered_json to_json_value(const UserRule& rule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = rule.id;
  out["enabled"] = rule.enabled;
  out["rule"] = rule.rule;
  out["note"] = rule.note;
  return out;
}

nlohmann::ordered_json to_json_value(const UserRulesRevision& revision) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = revision.id;
  out["createdAt"] = format_rfc3339(revision.created_at);
  out["rules"] = to_json_array(revision.rules);
  return out;
}

nlohmann::ordered_json to_json_value(const UserRulesDocument& document) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = document.schema_version;
  out["revision"] = document.revision;
  out["updatedAt"] = format_rfc3339(document.updated_at);
  out["rules"] = to_json_array(document.rules);
  out["history"] = to_json_array(document.history);
  return out;
}

// Carries the number of rules, not the rules themselves; the count is taken as given.
nlohmann::ordered_json to_json_value(const UserRulesHistoryEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["createdAt"] = format_rfc3339(entry.created_at);
  out["count"] = entry.count;
  return out;
}

nlohmann::ordered_json to_json_value(const UserRulesView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["revision"] = view.revision;
  out["rules"] = to_json_array(view.rules);
  out["history"] = to_json_array(view.history);
  out["targets"] = view.targets;
  out["warnings"] = view.warnings;
  // The key is set to null first so that it is present without a routing mode; `word_of` needs an
  // actual value.
  out["routingMode"] = nullptr;
  if (view.routing_mode) out["routingMode"] = json::word_of(*view.routing_mode);
  return out;
}

nlohmann::ordered_json to_json_value(const UserRulesValidation& validation) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Copied as given, not worked out from `errors`.
  out["valid"] = validation.valid;
  out["errors"] = validation.errors;
  out["warnings"] = validation.warnings;
  out["normalizedRules"] = to_json_array(validation.normalized_rules);
  out["preview"] = validation.preview;
  return out;
}

nlohmann::ordered_json to_json_value(const TextMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = metadata.id;
  out["enabled"] = metadata.enabled;
  out["note"] = metadata.note;
  return out;
}

}  // namespace brimvale
