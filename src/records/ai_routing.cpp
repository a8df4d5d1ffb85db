/*
 * Builds the JSON of the routing status records, with one set of templates serving two key orders.
 * status_value calls rank_value for each node, which calls probe_value for its two targets, and
 * the Json type is passed down so that the whole tree is of one type. The public functions only
 * choose that type, so a key added to a template shows up in both the ordered and the sorted
 * output.
 */
#include "records/ai_routing.h"

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

// One builder for both key orders: `ordered_json` keeps the order of insertion, `json` sorts.
template <typename Json>
Json optional_uuid(const std::optional<Uuid>& id) {
  // Json appears only in the return type and cannot be deduced, which is why callers name it.
  if (!id) return nullptr;
  return id->to_string();
}

// The check time stays an integer instead of becoming a date text, so a default report is written
// with state "unknown" and checkedAt 0.
template <typename Json>
Json probe_value(const ProbeReport& report) {
  Json out = Json::object();
  out["state"] = json::word_of(report.state);
  out["checkedAt"] = report.checked_at;
  out["latencyMs"] = report.latency_ms;
  return out;
}

template <typename Json>
Json rank_value(const StabilityNodeRank& rank) {
  Json out = Json::object();
  out["name"] = rank.name;
  // Taken from the record as it stands, not derived from the node's place in the list.
  out["rank"] = rank.rank;
  out["recommendationScore"] = rank.recommendation_score;
  out["streamSamples"] = rank.stream_samples;
  out["connectionSamples"] = rank.connection_samples;
  out["probeOk"] = rank.probe_ok;
  out["successRate"] = rank.success_rate;
  out["samples"] = rank.samples;
  out["cooldownSeconds"] = rank.cooldown_seconds;
  out["recoveryPasses"] = rank.recovery_passes;
  out["modelCompleted"] = rank.model_completed;
  out["modelInterrupted"] = rank.model_interrupted;
  out["chatgpt"] = probe_value<Json>(rank.chatgpt);
  out["openaiApi"] = probe_value<Json>(rank.openai_api);
  return out;
}

template <typename Json>
Json status_value(const StabilityStatus& status) {
  Json out = Json::object();
  out["enabled"] = status.enabled;
  out["running"] = status.running;
  out["eligible"] = status.eligible;
  out["profileId"] = optional_uuid<Json>(status.profile_id);
  out["revisionId"] = optional_uuid<Json>(status.revision_id);
  out["current"] = status.current;
  out["lastSwitch"] = status.last_switch;
  out["message"] = status.message;
  // Starts as an array, so a status without nodes gives [] rather than null. Elements keep the
  // order of the vector in both outputs, since only object keys are sorted.
  Json nodes = Json::array();
  for (const auto& node : status.nodes) nodes.push_back(rank_value<Json>(node));
  out["nodes"] = std::move(nodes);
  out["selectionTarget"] = json::word_of(status.selection_target);
  out["lastCheck"] = status.last_check;
  out["commonFailure"] = status.common_failure;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json_value(const ProbeReport& report) { return probe_value<nlohmann::ordered_json>(report); }

nlohmann::ordered_json to_json_value(const StabilityNodeRank& rank) {
  return rank_value<nlohmann::ordered_json>(rank);
}

nlohmann::ordered_json to_json_value(const StabilityStatus& status) {
  return status_value<nlohmann::ordered_json>(status);
}

// The plain json type keeps object keys in a sorted map: this tree begins with "commonFailure",
// "current", "eligible", where the ordered one begins with "enabled", "running", "eligible".
nlohmann::json to_sorted_json_value(const StabilityStatus& status) { return status_value<nlohmann::json>(status); }

// Written directly in the ordered type, as this record has no sorted counterpart. The backup flag
// and the backup path are copied independently; nothing here makes them agree.
nlohmann::ordered_json to_json_value(const CodexAttachmentStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configRevision"] = status.config_revision;
  out["attached"] = status.attached;
  out["hasBackup"] = status.has_backup;
  out["provider"] = status.provider;
  out["endpoint"] = status.endpoint;
  out["warning"] = status.warning;
  out["backupPath"] = status.backup_path;
  return out;
}

}  // namespace brimvale
