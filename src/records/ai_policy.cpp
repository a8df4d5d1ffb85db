/*
 * Turns the failover policy, its node scores and the generation task into ordered JSON, and reads
 * a policy back. Values nest through one overload set: a task passes its result to the policy
 * overload, which hands its scores to the array helper. Reading is driven by the field tables in
 * the header instead, so a key has to be spelled the same in both places to survive a round trip.
 * The converters do not check numbers; require_finite_numbers is the separate step for that, to be
 * run before a policy is written.
 */
#include "records/ai_policy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "records/finite_numbers.h"
#include "records/json_list.h"
#include "util/json_write.h"

namespace brimvale {
namespace {

// An absent value becomes JSON null rather than a missing key; T selects the overload for a
// present one.
template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return to_json_value(*value);
}

nlohmann::ordered_json optional_time(const std::optional<Timestamp>& time) {
  if (!time) return nullptr;
  return format_rfc3339(*time);
}

}  // namespace

Result<OpenAiPolicy> deserialize_openai_policy(std::string_view text) {
  return json::read_document<OpenAiPolicy>(text);
}

// Stops at the first number that fails. The path uses the zero-based index, so a NaN score in the
// third node is reported at "selectedNodes.2.score". Absent optionals are skipped, and a new
// floating-point field has to be added here by hand.
Result<void> require_finite_numbers(const OpenAiPolicy& policy) {
  for (std::size_t i = 0; i < policy.selected_nodes.size(); ++i) {
    const OpenAiNodeScore& node = policy.selected_nodes[i];
    const auto where = [&](std::string_view key) { return fmt::format("selectedNodes.{}.{}", i, key); };
    if (node.bandwidth_mbps) TRY(require_finite(*node.bandwidth_mbps, where("bandwidthMbps")));
    TRY(require_finite(node.score, where("score")));
    if (node.quality_score) TRY(require_finite(*node.quality_score, where("qualityScore")));
  }
  return {};
}

// Insertion order is output order and follows the field table in the header, so moving a line
// changes the stored text.
nlohmann::ordered_json to_json_value(const OpenAiNodeScore& score) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = score.name;
  out["latencyMs"] = score.latency_ms;
  out["jitterMs"] = score.jitter_ms;
  out["bandwidthMbps"] = score.bandwidth_mbps;
  out["score"] = score.score;
  out["checkedAt"] = format_rfc3339(score.checked_at);
  out["connectionSamples"] = score.connection_samples;
  out["connectionSuccesses"] = score.connection_successes;
  out["qualityScore"] = score.quality_score;
  return out;
}

// Equality of policies also compares the companions left out here, so a policy with costs attached
// need not equal its own text read back.
nlohmann::ordered_json to_json_value(const OpenAiPolicy& policy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stabilityEnabled"] = policy.stability_enabled;
  out["enabled"] = policy.enabled;
  out["autoMaintain"] = policy.auto_maintain;
  // An 8-bit unsigned value is still a number to the JSON library: the default is written as 10,
  // not as a character.
  out["maxNodes"] = policy.max_nodes;
  out["selectedNodes"] = to_json_array(policy.selected_nodes);
  out["candidateCount"] = policy.candidate_count;
  out["healthyCount"] = policy.healthy_count;
  out["lastBenchmarkedAt"] = optional_time(policy.last_benchmarked_at);
  out["benchmarkVersion"] = policy.benchmark_version;
  out["independentBackup"] = policy.independent_backup;
  return out;
}

nlohmann::ordered_json to_json_value(const PolicyDiagnostics& diagnostics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["extracted"] = diagnostics.extracted;
  out["excludedRegion"] = diagnostics.excluded_region;
  out["excludedCost"] = diagnostics.excluded_cost;
  out["eligible"] = diagnostics.eligible;
  out["tested"] = diagnostics.tested;
  out["reachable"] = diagnostics.reachable;
  out["qualityPassed"] = diagnostics.quality_passed;
  out["selected"] = diagnostics.selected;
  return out;
}

nlohmann::ordered_json to_json_value(const OpenAiPolicyTask& task) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Null goes in first so that the key exists and holds its place even without an outlet;
  // assigning the word later replaces the value without moving the key. The profile id below works
  // the same way.
  out["outlet"] = nullptr;
  if (task.outlet) out["outlet"] = json::word_of(*task.outlet);
  out["running"] = task.running;
  out["profileId"] = nullptr;
  if (task.profile_id) out["profileId"] = task.profile_id->to_string();
  out["phase"] = json::word_of(task.phase);
  out["completed"] = task.completed;
  out["total"] = task.total;
  out["message"] = task.message;
  out["startedAt"] = optional_time(task.started_at);
  out["finishedAt"] = optional_time(task.finished_at);
  out["error"] = task.error;
  out["result"] = optional_value(task.result);
  out["diagnostics"] = optional_value(task.diagnostics);
  return out;
}

}  // namespace brimvale
