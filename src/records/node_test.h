#pragma once
// The snapshot of a node test run as every node test command answers it: what the run belongs to, the
// state of each node, the run's phase and message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/enums.h"
#include "records/settings.h"
#include "util/json_read.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

// What a run belongs to; a change of any field ends the run.
struct NodeTestScope {
  ProxyMode kind = ProxyMode::Manual;
  Uuid profile_id;
  Uuid revision_id;
  Uuid mode_revision;
  std::optional<std::uint32_t> runtime_pid;
  std::optional<Timestamp> runtime_started_at;
  RoutingMode routing_mode = RoutingMode::Rule;
  bool operator==(const NodeTestScope&) const = default;
};

enum class NodeTestState : std::uint8_t { Pending, Testing, Passed, Timeout, Failed, Unavailable };

struct NodeTestResult {
  std::string name;
  NodeTestState state = NodeTestState::Pending;
  std::optional<std::uint64_t> delay_ms;  // only with Passed
  bool operator==(const NodeTestResult&) const = default;
};

enum class NodeTestPhase : std::uint8_t { Running, Cancelling, Completed, Cancelled, Failed };

struct NodeTestTask {
  Uuid id;
  NodeTestScope scope;
  std::uint64_t sequence = 0;
  NodeTestPhase phase = NodeTestPhase::Running;
  bool valid = true;
  std::string message;
  std::vector<NodeTestResult> nodes;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
  bool operator==(const NodeTestTask&) const = default;
};

// "Running", "Cancelling", ... as log lines write the phase.
[[nodiscard]] std::string_view node_test_phase_log_word(NodeTestPhase phase);

// Times as "2026-01-31T00:15:30.250+00:00": UTC with the numeric offset rather than "Z".
[[nodiscard]] std::string node_test_time_text(Timestamp time);

// `kind`, `profileId`, `revisionId`, `modeRevision`, `runtimePid`, `runtimeStartedAt`, `routingMode`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeTestScope& scope);
// `name`, `state`, `delayMs`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeTestResult& result);
// `id`, `scope`, `sequence`, `phase`, `valid`, `message`, `nodes`, `startedAt`, `finishedAt`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeTestTask& task);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<NodeTestState> {
  static constexpr Word<NodeTestState> words[] = {
      {"pending", NodeTestState::Pending}, {"testing", NodeTestState::Testing},
      {"passed", NodeTestState::Passed},   {"timeout", NodeTestState::Timeout},
      {"failed", NodeTestState::Failed},   {"unavailable", NodeTestState::Unavailable},
  };
};

template <>
struct Words<NodeTestPhase> {
  static constexpr Word<NodeTestPhase> words[] = {
      {"running", NodeTestPhase::Running},     {"cancelling", NodeTestPhase::Cancelling},
      {"completed", NodeTestPhase::Completed}, {"cancelled", NodeTestPhase::Cancelled},
      {"failed", NodeTestPhase::Failed},
  };
};

}  // namespace brimvale::json
