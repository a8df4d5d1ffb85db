#pragma once
// The form of the built-in region rules of node metadata: which regions an AI service serves, and
// the names by which a node's name is matched to a region. Keys the record does not know (a region's
// `name`, the document's `scope`) are read past.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.h"
#include "util/result.h"

namespace brimvale {

enum class RegionStatus : std::uint8_t { Supported, Unsupported, Restricted, Unknown, Ambiguous };

struct Region {
  std::string code;
  RegionStatus status = RegionStatus::Unknown;
  std::vector<std::string> aliases;  // English and Chinese names matched in node names
  bool operator==(const Region&) const = default;
};

struct RegionRules {
  std::string version;
  std::string source;
  std::string checked_at;  // a date, kept as text
  std::vector<Region> regions;
  bool operator==(const RegionRules&) const = default;
};

// The built-in region rules text.
[[nodiscard]] Result<RegionRules> deserialize_region_rules(std::string_view text);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<RegionStatus> {
  static constexpr Word<RegionStatus> words[] = {
      {"supported", RegionStatus::Supported}, {"unsupported", RegionStatus::Unsupported},
      {"restricted", RegionStatus::Restricted}, {"unknown", RegionStatus::Unknown},
      {"ambiguous", RegionStatus::Ambiguous},
  };
};

template <>
struct Record<Region> {
  static constexpr std::string_view name = "Region";
  static constexpr FieldSpec fields[] = {
      required<&Region::code>("code"),
      required<&Region::status>("status"),
      required<&Region::aliases>("aliases"),
  };
};

template <>
struct Record<RegionRules> {
  static constexpr std::string_view name = "RegionRules";
  static constexpr FieldSpec fields[] = {
      required<&RegionRules::version>("version"),
      required<&RegionRules::source>("source"),
      required<&RegionRules::checked_at>("checkedAt"),
      required<&RegionRules::regions>("regions"),
  };
};

}  // namespace brimvale::json
