#pragma once
// The health of one node as the stability manager keeps it: the last report of each target, the
// recent samples and latencies, the hold-off after repeated failures and the passes that readmit a
// node; and, over those records, the node fingerprints, the recommendation score, the ranking of the
// candidates and the choice of the failover group's exit. All times are whole UNIX seconds; every
// function is pure over its arguments.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective.h"
#include "records/ai_policy.h"
#include "records/ai_routing.h"
#include "util/result.h"
#include "util/sha256.h"

namespace brimvale::ai {

inline constexpr std::uint64_t kSampleWindowSeconds = 900;
inline constexpr std::size_t kMaxHealthSamples = 90;
inline constexpr std::uint64_t kHoldOffSeconds = 300;
inline constexpr std::uint32_t kRecoveryPasses = 3;
inline constexpr std::uint64_t kVerdictSeconds = 240;
inline constexpr std::size_t kMaxStabilityCandidates = 10;
inline constexpr std::string_view kRejectExit = "REJECT";

inline constexpr std::string_view kFingerprintSourceText = "无法读取稳定策略节点身份";

struct HealthSample {
  std::uint64_t time = 0;
  bool ok = false;
  bool stream = false;  // from a model stream rather than a probe
};

struct LatencySample {
  std::uint64_t time = 0;
  std::uint32_t latency_ms = 0;
};

struct NodeHealth {
  ProbeReport chatgpt;
  ProbeReport openai_api;
  std::deque<HealthSample> samples;
  std::deque<LatencySample> latencies;
  std::uint64_t holdoff_until = 0;  // 0: never held off; never reset while the record lives
  std::uint64_t last_probe = 0;     // 0: no decisive probe
  std::uint64_t stream_completed = 0;
  std::uint64_t stream_interrupted = 0;
  std::uint32_t failure_streak = 0;
  std::uint32_t recovery_passes = 0;
};

using NodeHealthMap = std::map<std::string, NodeHealth, std::less<>>;

enum class SampleKind : std::uint8_t { ProbeFailed, ProbePassed, StreamCompleted, StreamInterrupted };

// Drops samples and latencies older than the window, then the oldest samples beyond the count bound.
void prune_node_samples(NodeHealth& health, std::uint64_t now);
// Prunes, then records one outcome with its effect on the streak, hold-off and recovery passes.
void record_node_probe_sample(NodeHealth& health, std::uint64_t now, SampleKind kind);
// Merges one check of a node: the decisive report (the API's when `use_openai_api`) records a pass or
// a failure; a discarded or undecided one clears `last_probe` (undecided also the recovery passes).
void apply_node_probe_outcome(NodeHealth& health, bool use_openai_api, const ProbeReport& chatgpt,
                              const ProbeReport& openai_api, std::uint64_t now, bool discard);
// Verified: a decisive probe at most kVerdictSeconds old, not held off, readmitted if it ever was,
// and the newest probe sample passed.
[[nodiscard]] bool latest_node_probe_verdict(const NodeHealth& health, std::uint64_t now);
// Whether the node may be chosen: not held off, and readmitted if it ever was.
[[nodiscard]] bool node_health_allows(const NodeHealth& health, std::uint64_t now);

// ---- fingerprints ----

struct NodeFingerprint {
  bool server_known = false;
  Sha256Digest server_digest{};  // zero unless server_known
  Sha256Digest entry_digest{};
  Sha256Digest unnamed_digest{};  // of the entry without its name
};
using NodeFingerprints = std::map<std::string, NodeFingerprint, std::less<>>;

// The host text a server is compared by: trailing dots and the brackets gone, an address in its
// canonical form, any other name in ASCII lower case.
[[nodiscard]] std::string normalize_server_host(std::string_view server);
// Keyed by each node's trimmed name. Config kFingerprintSourceText when the source does not read.
[[nodiscard]] Result<NodeFingerprints> build_stability_node_fingerprints(std::string_view source);
// The same configuration under another name.
[[nodiscard]] bool nodes_share_identity(const NodeFingerprints& fingerprints, std::string_view a, std::string_view b);
// The same known server.
[[nodiscard]] bool nodes_share_known_identity(const NodeFingerprints& fingerprints, std::string_view a,
                                              std::string_view b);

// ---- recommendation and exit ----

struct RankedCandidate {
  std::string name;
  double score = 0;
  std::uint64_t stream_samples = 0;
  std::uint64_t connection_samples = 0;
  std::uint32_t latency_ms = 0;
  bool operator==(const RankedCandidate&) const = default;
};

// Up to kMaxStabilityCandidates names in policy order: within the budget, of one supported region,
// and text members of the group's `all` list.
[[nodiscard]] std::vector<std::string> stability_candidate_names(const OpenAiPolicy& policy,
                                                                 const profiles::ResolvedNodeCosts& costs,
                                                                 const std::vector<std::string>& group_members);

// The score of one policy entry with its record (none: no record), 0 … 100.
[[nodiscard]] RankedCandidate score_stability_candidate(const OpenAiNodeScore& entry, const NodeHealth* health,
                                                        const profiles::ResolvedNodeCosts& costs, std::uint64_t now);
// The candidates' entries scored and in ranking order.
[[nodiscard]] std::vector<RankedCandidate> rank_stability_candidates(const OpenAiPolicy& policy,
                                                                     const NodeHealthMap& health,
                                                                     const std::vector<std::string>& candidates,
                                                                     const profiles::ResolvedNodeCosts& costs,
                                                                     std::uint64_t now);
// The exit: the current one while it is fit and not to be avoided, else the first verified allowed
// entry, else the current one when ranked, else kRejectExit.
[[nodiscard]] std::string choose_exit_from_ranking(const NodeHealthMap& health,
                                                   const std::vector<RankedCandidate>& ranking,
                                                   std::string_view current, bool avoid_current, std::uint64_t now,
                                                   const std::vector<std::string>& allowed_names);

// One row of the status's node list (`candidate` none: not ranked).
[[nodiscard]] StabilityNodeRank build_node_rank_view(std::string_view name, const NodeHealth& health,
                                                     std::uint64_t now, const RankedCandidate* candidate);

}  // namespace brimvale::ai
