/*
 * Builds the JSON answer for the outbound mode: the mode goes out as its word, the revision as
 * text and the optional profile id through a shared helper.
 */
#include "records/manual_outbound.h"

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "records/record_writing.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const ManualOutboundStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = json::word_of(status.mode);
  out["revision"] = status.revision.to_string();
  out["activeProfileId"] = optional_uuid_text(status.active_profile_id);
  out["legacySelection"] = status.legacy_selection;
  return out;
}

}  // namespace brimvale
