/*
 * Gathers the domain route's state into one JSON object, handing the document, presets and ingress
 * to their own writers and copying the remaining texts and counts.
 */
#include "records/domain_route_status.h"

#include <nlohmann/json.hpp>

#include "records/json_list.h"
#include "records/record_writing.h"

namespace brimvale::domain_route {

nlohmann::ordered_json to_json_value(const Status& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["document"] = to_json_value(status.document);
  out["presets"] = to_json_array(status.presets);
  out["targets"] = status.targets;
  out["profileId"] = optional_uuid_text(status.profile_id);
  out["profileRevision"] = optional_uuid_text(status.profile_revision);
  out["status"] = status.status;
  out["readiness"] = status.readiness;
  out["verification"] = status.verification;
  // Qualified because the functions of this name in domain_route hide the outer namespace's from
  // ordinary lookup.
  out["ingress"] = brimvale::to_json_value(status.ingress);
  out["warning"] = status.warning;
  out["userRuleCount"] = status.user_rule_count;
  return out;
}

}  // namespace brimvale::domain_route
