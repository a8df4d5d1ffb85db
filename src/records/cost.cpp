/*
 * Reads, checks and writes the node cost records. Reading goes through the field tables in the
 * header and does not apply the limits, so a caller that needs them must run the validation
 * itself. Rendering refuses non-finite numbers but does not check the limits either.
 */
#include "records/cost.h"

#include <algorithm>

#include <fmt/format.h>

#include "records/enums.h"
#include "records/finite_numbers.h"
#include "records/json_list.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

// NaN fails both comparisons, so it is out of range as well.
bool multiplier_in_range(double value) { return value >= kMinMultiplier && value <= kMaxMultiplier; }

// The length is compared first, so a text of any other size fails without its characters being
// looked at.
bool is_node_identity(std::string_view text) {
  return text.size() == kNodeIdentityLength &&
         std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool node_within_limits(const std::string& name, const NodeCost& cost) {
  // The size counts bytes, not characters, so a name in Chinese reaches the limit with fewer
  // characters.
  return !name.empty() && name.size() <= kMaxCostNodeNameBytes && multiplier_in_range(cost.multiplier) &&
         is_node_identity(cost.identity);
}

}  // namespace

Result<void> validate_cost_preferences(const CostPreferences& preferences) {
  // An absent maximum passes, as does an empty node map; the first failed condition ends the
  // check.
  const bool valid =
      preferences.nodes.size() <= kMaxCostNodes &&
      (!preferences.max_multiplier || multiplier_in_range(*preferences.max_multiplier)) &&
      std::ranges::all_of(preferences.nodes, [](const auto& entry) { return node_within_limits(entry.first, entry.second); });
  if (!valid) return fail(AppError::invalid_input(std::string(kCostPreferencesLimitsText)));
  return {};
}

Result<CostPreferences> deserialize_cost_preferences(std::string_view bytes) {
  return json::read_document<CostPreferences>(bytes);
}

Result<CostInput> deserialize_cost_input(const json::Value& value) { return json::read_value<CostInput>(value); }

Result<void> require_finite_numbers(const CostPreferences& preferences) {
  if (preferences.max_multiplier) TRY(require_finite(*preferences.max_multiplier, "maxMultiplier"));
  for (const auto& [name, cost] : preferences.nodes)
    TRY(require_finite(cost.multiplier, fmt::format("nodes.{}.multiplier", name)));
  return {};
}

Result<std::string> render_cost_preferences(const CostPreferences& preferences) {
  // Must come before the dump: JSON has no NaN or infinity, and the library would write null in
  // their place.
  TRY(require_finite_numbers(preferences));
  return to_pretty_json(to_json_value(preferences));
}

nlohmann::ordered_json to_json_value(const NodeCost& cost) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identity"] = cost.identity;
  out["multiplier"] = cost.multiplier;
  return out;
}

nlohmann::ordered_json to_json_value(const CostPreferences& preferences) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["revision"] = preferences.revision;
  out["mode"] = json::word_of(preferences.mode);
  out["maxMultiplier"] = preferences.max_multiplier;
  out["allowUnknown"] = preferences.allow_unknown;
  nlohmann::ordered_json nodes = nlohmann::ordered_json::object();
  // The map iterates in ascending name order and ordered_json keeps it, so equal preferences give
  // the same text.
  for (const auto& [name, cost] : preferences.nodes) nodes[name] = to_json_value(cost);
  out["nodes"] = std::move(nodes);
  return out;
}

nlohmann::ordered_json to_json_value(const CostRowView& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = row.name;
  out["multiplier"] = row.multiplier;
  out["manualMultiplier"] = row.manual_multiplier;
  out["metadata"] = row.metadata;
  return out;
}

// Both ids are written as text, and the mode as its word from the header's table.
nlohmann::ordered_json to_json_value(const OpenAiCostsView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profileId"] = view.profile_id.to_string();
  out["profileRevision"] = view.profile_revision.to_string();
  out["revision"] = view.revision;
  out["mode"] = json::word_of(view.mode);
  out["maxMultiplier"] = view.max_multiplier;
  out["allowUnknown"] = view.allow_unknown;
  out["nodes"] = to_json_array(view.nodes);
  return out;
}

}  // namespace brimvale
