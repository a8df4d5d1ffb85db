#pragma once
// The verdict on one node name: the regions it claims, whether that region may use the AI service,
// and the traffic multiplier it advertises.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/region_rules.h"
#include "util/json_read.h"

namespace brimvale {

// Where a node's traffic multiplier comes from. "manual" is the user's own value, set where the
// costs are resolved; the name alone gives the other four.
enum class MultiplierSource : std::uint8_t { Name, Manual, Unknown, Conflict, Invalid };

// The regions a name claims and the texts that claimed them, each distinct and in byte order.
struct RegionMatches {
  std::vector<std::string> regions;
  std::vector<std::string> evidence;  // normalised aliases and two-letter flag codes
  bool operator==(const RegionMatches&) const = default;
};

struct NodeMetadata {
  std::vector<std::string> regions;
  RegionStatus region_status = RegionStatus::Unknown;
  std::string region_reason;
  std::vector<std::string> evidence;
  bool eligible = false;
  std::string rule_version;
  std::string rule_source;
  std::string checked_at;
  std::optional<double> name_multiplier;
  MultiplierSource multiplier_source = MultiplierSource::Unknown;
  bool operator==(const NodeMetadata&) const = default;
};

// The user text of a status ("名称地区在 API 支持名单内" …).
[[nodiscard]] std::string_view region_reason(RegionStatus status);

// Keys in table order; `nameMultiplier` a number or null.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeMetadata& metadata);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<MultiplierSource> {
  static constexpr Word<MultiplierSource> words[] = {
      {"name", MultiplierSource::Name},         {"manual", MultiplierSource::Manual},
      {"unknown", MultiplierSource::Unknown},   {"conflict", MultiplierSource::Conflict},
      {"invalid", MultiplierSource::Invalid},
  };
};

}  // namespace brimvale::json
