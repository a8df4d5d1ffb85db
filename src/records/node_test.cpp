/*
 * Writes a node test run as JSON and supplies the phase words for log lines. The task overload
 * calls the scope overload once and the result overload for each node. Times in the scope and the
 * task go through one formatting function, so they share the same form.
 */
#include "records/node_test.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {

// Kept apart from the JSON words of the same enum: Running is "Running" in a log line but
// "running" under the phase key. A new phase needs an entry in both places.
std::string_view node_test_phase_log_word(NodeTestPhase phase) {
  switch (phase) {
    case NodeTestPhase::Running: return "Running";
    case NodeTestPhase::Cancelling: return "Cancelling";
    case NodeTestPhase::Completed: return "Completed";
    case NodeTestPhase::Cancelled: return "Cancelled";
    case NodeTestPhase::Failed: return "Failed";
  }
  // Only a value outside the enumerators gets here, and it is logged as a failure.
  return "Failed";
}

std::string node_test_time_text(Timestamp time) { return format_rfc3339_with_offset(time, std::chrono::minutes{0}); }

nlohmann::ordered_json to_json_value(const NodeTestScope& scope) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = json::word_of(scope.kind);
  out["profileId"] = scope.profile_id.to_string();
  out["revisionId"] = scope.revision_id.to_string();
  out["modeRevision"] = scope.mode_revision.to_string();
  // Both arms are wrapped in JSON because a conditional needs one common type, which a number and
  // nullptr do not have.
  out["runtimePid"] = scope.runtime_pid ? nlohmann::ordered_json(*scope.runtime_pid) : nlohmann::ordered_json(nullptr);
  out["runtimeStartedAt"] = scope.runtime_started_at
                                ? nlohmann::ordered_json(node_test_time_text(*scope.runtime_started_at))
                                : nlohmann::ordered_json(nullptr);
  out["routingMode"] = json::word_of(scope.routing_mode);
  return out;
}

nlohmann::ordered_json to_json_value(const NodeTestResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = result.name;
  out["state"] = json::word_of(result.state);
  // The test is for presence, so a stored delay of 0 is written as 0 and null means that there is
  // no delay.
  out["delayMs"] = result.delay_ms ? nlohmann::ordered_json(*result.delay_ms) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json_value(const NodeTestTask& task) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = task.id.to_string();
  out["scope"] = to_json_value(task.scope);
  out["sequence"] = task.sequence;
  out["phase"] = json::word_of(task.phase);
  out["valid"] = task.valid;
  out["message"] = task.message;
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  // The nodes keep the order they have in the task; a task without nodes gives [].
  for (const NodeTestResult& node : task.nodes) nodes.push_back(to_json_value(node));
  out["nodes"] = std::move(nodes);
  out["startedAt"] = node_test_time_text(task.started_at);
  // The key is there from the start of a run and holds null until the task has a finish time.
  out["finishedAt"] =
      task.finished_at ? nlohmann::ordered_json(node_test_time_text(*task.finished_at)) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace brimvale
