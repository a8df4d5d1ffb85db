#pragma once
// Records of AI service routing that are only written: the stability monitor's state (inside the
// local route status record, and as a value tree with sorted keys under `openaiRanking` of
// `get_proxies`), the Codex attachment state, and the outcome word of a node selection.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_read.h"
#include "util/uuid.h"

namespace brimvale {

enum class ProbeState : std::uint8_t { Unknown, Passed, HttpUnverified, Failed };

// The probe target the stability monitor's selection follows.
enum class Target : std::uint8_t { Chatgpt, OpenaiApi };

// `writeState` of `select_proxy` and `clear_proxy_selection`: only "accepted" is a confirmed write.
enum class WriteState : std::uint8_t { Accepted, Unknown };

// The last reachability probe of one target for one node.
struct ProbeReport {
  ProbeState state = ProbeState::Unknown;
  std::uint64_t checked_at = 0;  // Unix seconds
  std::optional<std::uint64_t> latency_ms;
  bool operator==(const ProbeReport&) const = default;
};

struct StabilityNodeRank {
  std::string name;
  std::optional<std::uint64_t> rank;  // none: not ranked
  std::optional<double> recommendation_score;
  std::uint64_t stream_samples = 0;
  std::uint64_t connection_samples = 0;
  bool probe_ok = false;
  std::optional<std::uint64_t> success_rate;
  std::uint64_t samples = 0;
  std::uint64_t cooldown_seconds = 0;
  std::uint32_t recovery_passes = 0;
  std::uint64_t model_completed = 0;
  std::uint64_t model_interrupted = 0;
  ProbeReport chatgpt;
  ProbeReport openai_api;
  bool operator==(const StabilityNodeRank&) const = default;
};

struct StabilityStatus {
  bool enabled = false;
  bool running = false;
  bool eligible = false;
  std::optional<Uuid> profile_id;
  std::optional<Uuid> revision_id;
  std::optional<std::string> current;
  std::optional<std::uint64_t> last_switch;  // Unix seconds
  std::string message;
  std::vector<StabilityNodeRank> nodes;
  Target selection_target = Target::Chatgpt;
  std::optional<std::uint64_t> last_check;  // Unix seconds
  bool common_failure = false;
  bool operator==(const StabilityStatus&) const = default;
};

// The `codex` key of the local route status record.
struct CodexAttachmentStatus {
  std::string config_revision;
  bool attached = false;
  bool has_backup = false;
  std::string provider;
  std::optional<std::string> endpoint;
  std::optional<std::string> warning;
  std::optional<std::string> backup_path;
  bool operator==(const CodexAttachmentStatus&) const = default;
};

// Keys in table order.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProbeReport& report);
[[nodiscard]] nlohmann::ordered_json to_json_value(const StabilityNodeRank& rank);
[[nodiscard]] nlohmann::ordered_json to_json_value(const StabilityStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const CodexAttachmentStatus& status);

// The same status as a value tree whose keys, at every level, come in ascending byte order.
[[nodiscard]] nlohmann::json to_sorted_json_value(const StabilityStatus& status);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<ProbeState> {
  static constexpr Word<ProbeState> words[] = {
      {"unknown", ProbeState::Unknown},
      {"passed", ProbeState::Passed},
      {"http_unverified", ProbeState::HttpUnverified},
      {"failed", ProbeState::Failed},
  };
};

template <>
struct Words<Target> {
  static constexpr Word<Target> words[] = {{"chatgpt", Target::Chatgpt}, {"openai_api", Target::OpenaiApi}};
};

template <>
struct Words<WriteState> {
  static constexpr Word<WriteState> words[] = {{"accepted", WriteState::Accepted}, {"unknown", WriteState::Unknown}};
};

}  // namespace brimvale::json
