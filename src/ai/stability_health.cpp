/*
 * Turns probe and stream outcomes into per-node records, and those records into the failover
 * group's next exit. Outcomes enter through apply_node_probe_outcome or record_node_probe_sample,
 * which update the sample queues, the failure streak, the hold-off and the recovery passes of a
 * NodeHealth owned by the caller. Policy entries are then filtered to candidates, scored from the
 * records and sorted, and choose_exit_from_ranking keeps the current exit or takes the first
 * verified entry. Outcomes must be recorded in time order, because pruning looks only at the
 * oldest end of each queue.
 */
#include "ai/stability_health.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "config/entry_keys.h"
#include "nodes/node_metadata.h"
#include "nodes/selection_services.h"
#include "util/ascii_case.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "util/yaml_value.h"

namespace brimvale::ai {
namespace {

// A proxy's fields, read as the core's decoder reads them.
constexpr profiles::KeyMatching kProxyKeys = profiles::KeyMatching::FoldedDashes;

// A time ahead of `now`, as after the clock is set back, counts as age 0; the plain unsigned
// difference would wrap to a huge age and expire the record at once.
std::uint64_t age(std::uint64_t now, std::uint64_t time) { return now >= time ? now - time : 0; }

// The bound is inclusive: a sample 900 seconds old still counts, one of 901 does not.
bool within_window(std::uint64_t now, std::uint64_t time) { return age(now, time) <= kSampleWindowSeconds; }

// The second failure in a row starts the hold-off and each further one moves its end: failures at
// 1000 and 1060 hold the node until 1360, a third at 1100 until 1400. Passes drop to zero even on
// a first failure, so a node that was once held off must earn its readmission again after a single
// one.
void record_failure(NodeHealth& health, std::uint64_t now) {
  health.failure_streak += 1;
  health.recovery_passes = 0;
  if (health.failure_streak >= 2) health.holdoff_until = now + kHoldOffSeconds;
}

// Successes during the hold-off do not count, so all the passes that readmit a node come after its
// end.
void record_success(NodeHealth& health, std::uint64_t now) {
  if (now >= health.holdoff_until) health.recovery_passes += 1;
}

// The count includes the sample just pushed, so a count of 6 means that one and the five before
// it.
bool interrupted_stream_among_newest(const NodeHealth& health, std::size_t count) {
  const std::size_t from = health.samples.size() > count ? health.samples.size() - count : 0;
  return std::any_of(health.samples.begin() + static_cast<std::ptrdiff_t>(from), health.samples.end(),
                     [](const HealthSample& sample) { return sample.stream && !sample.ok; });
}

Sha256Digest digest_of(std::string_view text) { return sha256(text); }

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// The name is the last tie-break, so equal figures still give the same order on each run.
bool ranks_before(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.connection_samples != b.connection_samples) return a.connection_samples > b.connection_samples;
  if (a.latency_ms != b.latency_ms) return a.latency_ms < b.latency_ms;
  return a.name < b.name;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool in_ranking(const std::vector<RankedCandidate>& ranking, std::string_view name) {
  return std::ranges::any_of(ranking, [name](const RankedCandidate& entry) { return entry.name == name; });
}

// A report that was never filled has checked_at 0 and also comes out empty under a real clock.
ProbeReport fresh_or_empty(const ProbeReport& report, std::uint64_t now) {
  return age(now, report.checked_at) > kVerdictSeconds ? ProbeReport{} : report;
}

}  // namespace

// Latencies are bounded by the window alone; the count bound applies to samples.
void prune_node_samples(NodeHealth& health, std::uint64_t now) {
  while (!health.samples.empty() && !within_window(now, health.samples.front().time)) health.samples.pop_front();
  while (health.samples.size() > kMaxHealthSamples) health.samples.pop_front();
  while (!health.latencies.empty() && !within_window(now, health.latencies.front().time)) health.latencies.pop_front();
}

// Pruning precedes the push, so the queue can briefly hold one sample more than kMaxHealthSamples.
// Stream outcomes leave last_probe alone: they change the streak and the passes but cannot make an
// old probe verdict fresh.
void record_node_probe_sample(NodeHealth& health, std::uint64_t now, SampleKind kind) {
  prune_node_samples(health, now);
  switch (kind) {
    case SampleKind::ProbeFailed:
      health.last_probe = now;
      health.samples.push_back({now, false, false});
      record_failure(health, now);
      break;
    case SampleKind::ProbePassed:
      health.last_probe = now;
      health.samples.push_back({now, true, false});
      // A passed probe does not clear the streak while one of the newest six samples is an
      // interrupted stream. A node that answers probes but breaks streams is thus still caught:
      // interruption (streak 1), passed probe (still 1), interruption (2) starts the hold-off.
      if (!interrupted_stream_among_newest(health, 6)) health.failure_streak = 0;
      record_success(health, now);
      break;
    case SampleKind::StreamCompleted:
      health.stream_completed += 1;
      health.samples.push_back({now, true, true});
      health.failure_streak = 0;
      record_success(health, now);
      break;
    case SampleKind::StreamInterrupted:
      health.stream_interrupted += 1;
      health.samples.push_back({now, false, true});
      record_failure(health, now);
      break;
  }
}

void apply_node_probe_outcome(NodeHealth& health, bool use_openai_api, const ProbeReport& chatgpt,
                              const ProbeReport& openai_api, std::uint64_t now, bool discard) {
  const ProbeReport& decisive = use_openai_api ? openai_api : chatgpt;
  // An undecided report is neither a pass nor a failure, so it adds no sample and leaves the
  // streak as it is.
  const bool undecided = decisive.state == ProbeState::Unknown || decisive.state == ProbeState::HttpUnverified;
  if (discard || undecided) {
    // Zero makes latest_node_probe_verdict false until the next decisive probe, so an earlier pass
    // no longer vouches for the node.
    health.last_probe = 0;
    if (!discard) health.recovery_passes = 0;
  } else if (decisive.state == ProbeState::Passed) {
    record_node_probe_sample(health, now, SampleKind::ProbePassed);
    // A latency that does not fit 32 bits is dropped rather than truncated to a small, flattering
    // number; the pass itself stays recorded.
    if (decisive.latency_ms && *decisive.latency_ms < (std::uint64_t{1} << 32))
      health.latencies.push_back({now, static_cast<std::uint32_t>(*decisive.latency_ms)});
  } else {
    record_node_probe_sample(health, now, SampleKind::ProbeFailed);
  }
  // The reports are stored even for a discarded check. An API report with checked_at 0 was not
  // taken, so the earlier one is kept.
  health.chatgpt = chatgpt;
  if (openai_api.checked_at != 0) health.openai_api = openai_api;
}

// With a hold-off ending at 1360, successes at 1360, 1420 and 1480 readmit the node at the third.
bool node_health_allows(const NodeHealth& health, std::uint64_t now) {
  if (now < health.holdoff_until) return false;
  return health.holdoff_until == 0 || health.recovery_passes >= kRecoveryPasses;
}

bool latest_node_probe_verdict(const NodeHealth& health, std::uint64_t now) {
  if (health.last_probe == 0 || age(now, health.last_probe) > kVerdictSeconds) return false;
  if (!node_health_allows(health, now)) return false;
  // Stream samples are skipped: a completed stream cannot stand in for a probe, nor an interrupted
  // one overrule it here.
  for (auto sample = health.samples.rbegin(); sample != health.samples.rend(); ++sample) {
    if (!sample->stream) return sample->ok;
  }
  // Reached when later stream samples have pushed the probe's sample out through the count bound
  // although last_probe is still recent.
  return false;
}

// Dots go before brackets, so "[::1]." becomes "::1"; in the other order the final dot would
// shield the closing bracket.
std::string normalize_server_host(std::string_view server) {
  while (!server.empty() && server.back() == '.') server.remove_suffix(1);
  while (!server.empty() && server.front() == '[') server.remove_prefix(1);
  while (!server.empty() && server.back() == ']') server.remove_suffix(1);
  const std::string host(server);
  unsigned char address[16];
  char text[INET6_ADDRSTRLEN];
  // The round trip through binary gives one spelling per address: "2001:DB8:0:0::1" and
  // "2001:db8::1" compare equal afterwards.
  if (inet_pton(AF_INET, host.c_str(), address) == 1 && inet_ntop(AF_INET, address, text, sizeof text) != nullptr)
    return text;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1 && inet_ntop(AF_INET6, address, text, sizeof text) != nullptr)
    return text;
  return lower_ascii(host);
}

// A source without a proxies list gives an empty map, not an error. Entries that are no mapping or
// have no name are skipped, but an error in reading a name or server field ends the whole build.
Result<NodeFingerprints> build_stability_node_fingerprints(std::string_view source) {
  auto root = yaml::parse(source);
  if (!root) return fail(AppError::config(std::string(kFingerprintSourceText)));
  NodeFingerprints fingerprints;
  const yaml::Value* proxies = root->is_mapping() ? root->find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_sequence()) return fingerprints;
  for (std::size_t index = 0; index < proxies->items().size(); ++index) {
    const yaml::Value& entry = proxies->items()[index];
    if (!entry.is_mapping()) continue;
    const std::string where = fmt::format("proxies[{}]", index);
    const std::string* name = TRY(profiles::field_string(entry, "name", kProxyKeys, where));
    if (name == nullptr) continue;
    NodeFingerprint fingerprint;
    fingerprint.entry_digest = digest_of(yaml::emit(entry));
    yaml::Value unnamed = entry;
    // Removal uses the same key matching as the lookup above, so no accepted spelling of the name
    // key stays behind to make two otherwise equal entries differ.
    std::erase_if(unnamed.entries(),
                  [](const yaml::Entry& field) { return profiles::key_folds_to(field.key, "name", kProxyKeys); });
    fingerprint.unnamed_digest = digest_of(yaml::emit(unnamed));
    // Without a server, server_known stays false; nodes_share_known_identity tests it first, so
    // two nodes lacking a server do not match on their unset digests.
    if (const std::string* server = TRY(profiles::field_string(entry, "server", kProxyKeys, where))) {
      fingerprint.server_known = true;
      fingerprint.server_digest = digest_of(normalize_server_host(*server));
    }
    // Under the node's identity; of names that differ only by surrounding white space the first is the
    // node, as it is the candidate (the core refuses two proxies of one name).
    fingerprints.emplace(std::string(utf8::trim_white_space(*name)), fingerprint);
  }
  return fingerprints;
}

// Names must be given trimmed, as the map's keys are. A name that is not in the map matches
// nothing, not even itself.
bool nodes_share_identity(const NodeFingerprints& fingerprints, std::string_view a, std::string_view b) {
  const auto first = fingerprints.find(a);
  const auto second = fingerprints.find(b);
  if (first == fingerprints.end() || second == fingerprints.end()) return false;
  return first->second.unnamed_digest == second->second.unnamed_digest;
}

// Looser than nodes_share_identity in that other fields do not matter: two entries on one host
// with different ports match here but not there.
bool nodes_share_known_identity(const NodeFingerprints& fingerprints, std::string_view a, std::string_view b) {
  const auto first = fingerprints.find(a);
  const auto second = fingerprints.find(b);
  if (first == fingerprints.end() || second == fingerprints.end()) return false;
  if (!first->second.server_known || !second->second.server_known) return false;
  return first->second.server_digest == second->second.server_digest;
}

std::vector<std::string> stability_candidate_names(const OpenAiPolicy& policy, const profiles::ResolvedNodeCosts& costs,
                                                   const std::vector<std::string>& group_members) {
  std::vector<std::string> names;
  for (const OpenAiNodeScore& entry : policy.selected_nodes) {
    // The bound counts accepted names, so entries rejected below do not use up places.
    if (names.size() == kMaxStabilityCandidates) break;
    if (!nodes::node_within_cost_budget(costs, entry.name)) continue;
    if (!nodes::is_supported_region_node(entry.name) || !contains(group_members, entry.name)) continue;
    names.push_back(entry.name);
  }
  return names;
}

// The score is the share of attainable points earned: streams 45, connections 25, latency 10, cost
// 20. Streams and latency leave the divisor when unmeasured. With no streams, 8 of 10 probes
// passed, p90 300 ms, jitter 0 and multiplier 1, s is 20 + 6.3 + 3 = 29.3, c is 14.1 and d is 35,
// giving 100 * 43.4 / 55, about 79.
RankedCandidate score_stability_candidate(const OpenAiNodeScore& entry, const NodeHealth* health,
                                          const profiles::ResolvedNodeCosts& costs, std::uint64_t now) {
  std::uint64_t stream_total = 0, stream_ok = 0, probe_total = 0, probe_ok = 0;
  std::vector<std::uint32_t> latencies;
  if (health != nullptr) {
    for (const HealthSample& sample : health->samples) {
      if (!within_window(now, sample.time)) continue;
      (sample.stream ? stream_total : probe_total) += 1;
      if (sample.ok) (sample.stream ? stream_ok : probe_ok) += 1;
    }
    for (const LatencySample& sample : health->latencies) {
      if (within_window(now, sample.time)) latencies.push_back(sample.latency_ms);
    }
  }
  double s = 0;
  // The 25 connection points are in the divisor from the start, so a node without any connection
  // data loses them.
  double d = 25;
  // One or two streams are too few to judge by; they neither earn points nor widen the divisor.
  if (stream_total >= 3) {
    s = 45.0 * static_cast<double>(std::min(stream_ok, stream_total)) / static_cast<double>(stream_total);
    d = 70;
  }
  std::uint64_t connections = probe_total;
  std::uint64_t successes = probe_ok;
  // The policy's stored counts are used only when no probe lies in the window; the two sources are
  // not added together.
  if (probe_total == 0) {
    connections = entry.connection_samples;
    successes = entry.connection_successes;
  }
  if (connections > 0)
    s += 25.0 * static_cast<double>(std::min(successes, connections)) / static_cast<double>(connections);
  double p90 = entry.latency_ms;
  double jitter = entry.jitter_ms;
  if (latencies.size() >= 3) {
    std::ranges::sort(latencies);
    const std::size_t n = latencies.size();
    // Three latencies give rank 3, the largest, and ten give rank 9. For 100, 120 and 400 ms, p90
    // is 400 and jitter 280. The rank is never below the median's place, so jitter cannot be
    // negative.
    const std::size_t rank = (9 * n + 9) / 10;  // ⌈0.9 n⌉
    p90 = latencies[rank - 1];
    jitter = p90 - latencies[n / 2];
  }
  // A p90 of zero counts as unmeasured: it earns nothing and adds nothing to d, rather than
  // scoring as a perfect latency.
  if (p90 > 0) {
    d += 10;
    s += 7.0 * clamp01(1.0 - p90 / 3000.0) + 3.0 * clamp01(1.0 - jitter / 1500.0);
  }
  double c = 0;
  const auto found = costs.multipliers.find(entry.name);
  // A missing, non-finite or non-positive multiplier earns no cost points, yet the 20 stay in the
  // divisor, so an unknown cost lowers the score. Multiplier 3 earns 10.
  if (found != costs.multipliers.end() && found->second && std::isfinite(*found->second) && *found->second > 0)
    c = 20.0 / std::sqrt(*found->second + 1.0);
  return RankedCandidate{.name = entry.name,
                         .score = 100.0 * (s + c) / (d + 20.0),
                         .stream_samples = stream_total,
                         .connection_samples = connections,
                         .latency_ms = static_cast<std::uint32_t>(p90)};
}

std::vector<RankedCandidate> rank_stability_candidates(const OpenAiPolicy& policy, const NodeHealthMap& health,
                                                       const std::vector<std::string>& candidates,
                                                       const profiles::ResolvedNodeCosts& costs, std::uint64_t now) {
  std::vector<RankedCandidate> ranking;
  // Walks the policy because scoring needs each entry's stored figures. A candidate without a
  // health record is still ranked, on those figures alone.
  for (const OpenAiNodeScore& entry : policy.selected_nodes) {
    if (!contains(candidates, entry.name)) continue;
    const auto record = health.find(entry.name);
    ranking.push_back(score_stability_candidate(entry, record == health.end() ? nullptr : &record->second, costs, now));
  }
  std::ranges::stable_sort(ranking, ranks_before);
  return ranking;
}

std::string choose_exit_from_ranking(const NodeHealthMap& health, const std::vector<RankedCandidate>& ranking,
                                     std::string_view current, bool avoid_current, std::uint64_t now,
                                     const std::vector<std::string>& allowed_names) {
  if (ranking.empty()) return std::string(kRejectExit);
  const bool current_ranked = in_ranking(ranking, current);
  // A fit current exit stays even when others score higher, and one failure does not move it. No
  // recent probe is asked for here, unlike in the loop below.
  if (const auto record = health.find(current); current_ranked && !avoid_current && record != health.end()) {
    const NodeHealth& node = record->second;
    if (node.failure_streak <= 1 && node_health_allows(node, now)) return std::string(current);
  }
  // The current exit can be chosen again here despite `avoid_current` if it is verified and
  // allowed; to rule it out, leave it out of `allowed_names`.
  for (const RankedCandidate& entry : ranking) {
    const auto record = health.find(entry.name);
    if (contains(allowed_names, entry.name) && record != health.end() && latest_node_probe_verdict(record->second, now))
      return entry.name;
  }
  // With nothing verified, a ranked current exit stays even if it is held off or to be avoided;
  // only an unranked one gives way to the reject exit.
  return current_ranked ? std::string(current) : std::string(kRejectExit);
}

StabilityNodeRank build_node_rank_view(std::string_view name, const NodeHealth& health, std::uint64_t now,
                                       const RankedCandidate* candidate) {
  StabilityNodeRank view;
  view.name = std::string(name);
  if (candidate != nullptr) {
    view.recommendation_score = candidate->score;
    view.stream_samples = candidate->stream_samples;
    view.connection_samples = candidate->connection_samples;
  }
  view.probe_ok = latest_node_probe_verdict(health, now);
  if (!health.samples.empty()) {
    std::uint64_t total = 0, ok = 0;
    // Counts all samples still kept, without the window test that scoring applies. A stream weighs
    // three probes: one interrupted stream and three passed probes give 3 of 6, a rate of 50.
    for (const HealthSample& sample : health.samples) {
      const std::uint64_t weight = sample.stream ? 3 : 1;
      total += weight;
      if (sample.ok) ok += weight;
    }
    view.success_rate = total == 0 ? 0 : static_cast<std::uint64_t>(std::llround(100.0 * static_cast<double>(ok) /
                                                                                   static_cast<double>(total)));
  }
  view.samples = health.samples.size();
  // The comparison comes first because the unsigned difference would wrap once the hold-off is
  // over.
  view.cooldown_seconds = health.holdoff_until > now ? health.holdoff_until - now : 0;
  view.recovery_passes = health.recovery_passes;
  view.model_completed = health.stream_completed;
  view.model_interrupted = health.stream_interrupted;
  view.chatgpt = fresh_or_empty(health.chatgpt, now);
  view.openai_api = fresh_or_empty(health.openai_api, now);
  return view;
}

}  // namespace brimvale::ai
