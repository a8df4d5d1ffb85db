#pragma once
// Node names judged by their words alone: the region a name claims (from the built-in region rules),
// whether that region may use the AI service, and the traffic multiplier the name advertises. The
// verdict says what the name claims, never where the node's traffic really leaves.
//
// Every operation is pure and safe from any thread. The parsed rules, the alias table and the
// compiled multiplier patterns are made once, on first use, and only read afterwards.

#include <string>
#include <string_view>

#include "records/node_metadata.h"
#include "records/region_rules.h"

namespace brimvale::nodes {

// The form every match runs on: full-width ASCII forms and the ideographic space made ASCII, then
// the full Unicode lower-case mapping. Ill-formed UTF-8 is repaired first.
[[nodiscard]] std::string normalize_node_name(std::string_view name);

// The regions a name claims: its aliases (the longest span wins where one lies inside another) and
// its flag emoji.
[[nodiscard]] RegionMatches match_node_regions(std::string_view name);

// The whole verdict on a name.
[[nodiscard]] NodeMetadata classify_node_region(std::string_view name);

// True exactly when the verdict would be eligible: one region, listed, and supported.
[[nodiscard]] bool is_supported_region_node(std::string_view name);

// The built-in rules as read.
[[nodiscard]] const RegionRules& region_rules();

}  // namespace brimvale::nodes
