/*
 * Gives each region status its user text and writes a node's verdict as JSON, with both enums as
 * words.
 */
#include "records/node_metadata.h"

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {

std::string_view region_reason(RegionStatus status) {
  switch (status) {
    case RegionStatus::Supported: return "名称地区在 API 支持名单内";
    case RegionStatus::Unsupported: return "地区不在 API 支持名单内";
    case RegionStatus::Restricted: return "地区有子区域限制，待确认";
    case RegionStatus::Unknown: return "地区未知，待确认";
    case RegionStatus::Ambiguous: return "多地区冲突，待确认出口";
  }
  // Reached only by a value outside the enumerators, which then reads like Unknown. The switch has
  // no default, so compilers can warn when a new status lacks a case.
  return "地区未知，待确认";
}

nlohmann::ordered_json to_json_value(const NodeMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["regions"] = metadata.regions;
  out["regionStatus"] = json::word_of(metadata.region_status);
  // Taken from the record, not worked out from the status here, so whoever fills the record must
  // keep the two in step.
  out["regionReason"] = metadata.region_reason;
  out["evidence"] = metadata.evidence;
  out["eligible"] = metadata.eligible;
  out["ruleVersion"] = metadata.rule_version;
  out["ruleSource"] = metadata.rule_source;
  out["checkedAt"] = metadata.checked_at;
  out["nameMultiplier"] = metadata.name_multiplier;
  out["multiplierSource"] = json::word_of(metadata.multiplier_source);
  return out;
}

}  // namespace brimvale
