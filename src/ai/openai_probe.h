#pragma once
// Reachability of the two AI targets through one node, measured by the running core's delay test:
// the single check with its classification, the quick checks of a node and of a list with their
// limits on nodes in flight and on time, the two quick steps of a stability check, and the full pass.
//
// Every check is a request to the local controller; nothing here holds a lock or starts a thread. A
// dropped operation abandons its checks in flight, and no further request is sent for them. A check
// never fails as a whole: every problem becomes a report state.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/mihomo_api.h"
#include "records/ai_routing.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::ai {

// Where each target is fetched; tests point both at loopback.
struct ProbeTargets {
  std::string chatgpt_url = "https://chatgpt.com/robots.txt";
  std::string openai_api_url = "https://api.openai.com/v1/models";
};

// The limit of the controller call and the limit of the delay test the core runs.
struct ProbeStrength {
  std::chrono::milliseconds request_limit;
  std::uint32_t delay_limit_ms = 0;
};
inline constexpr ProbeStrength kFullProbe{std::chrono::seconds(7), 5000};
inline constexpr ProbeStrength kQuickProbe{std::chrono::seconds(3), 2500};

inline constexpr std::size_t kDeepListInFlight = 3;
inline constexpr std::size_t kFullPassInFlight = 2;
inline constexpr std::size_t kPolicyPassInFlight = 8;
inline constexpr auto kQuickListCut = std::chrono::milliseconds(6500);

// What every check needs: its own copy of the controller client, the targets and the wall clock.
struct ProbeContext {
  core::ControllerClient client;
  ProbeTargets targets;
  const Clock* clock = nullptr;
  std::chrono::steady_clock::duration list_cut = kQuickListCut;
};

// One node's reports; `openai_api` is the empty report when that target was not asked.
struct NodeProbeResult {
  std::string name;
  ProbeReport chatgpt;
  ProbeReport openai_api;
  bool operator==(const NodeProbeResult&) const = default;
};

// The status the target must answer: "200" for the robots file, "401" for the model list.
[[nodiscard]] std::string_view expected_status(Target target);

// One check. The core's delay test with the expected status: a delay is "passed" unless the core's
// per-URL record of the node says not alive (the core answers 200 even when the status missed it:
// "http_unverified" then; a record missing or unreadable leaves the delay "passed"). 503/504: asked again without
// the status, a delay is "http_unverified", 503/504 again "failed", anything else "unknown". Any
// other first answer is "unknown" without a second request.
[[nodiscard]] asio::awaitable<ProbeReport> probe_openai_target(const ProbeContext& context, std::string node,
                                                              Target target, ProbeStrength strength);

// Quick strength on the robots file and, when deep, on the model list at the same time.
[[nodiscard]] asio::awaitable<NodeProbeResult> quick_check_node(const ProbeContext& context, std::string node,
                                                               bool deep);

// quick_check_node over the names, at most kDeepListInFlight at once when deep and all at once
// otherwise, cut at the context's list_cut: the finished results in finishing order.
[[nodiscard]] asio::awaitable<std::vector<NodeProbeResult>> quick_check_nodes(const ProbeContext& context,
                                                                             std::vector<std::string> names, bool deep);

// The full pass: at most kFullPassInFlight nodes at once, the two targets of a node one after the
// other at full strength, every name finished, results in finishing order.
[[nodiscard]] asio::awaitable<std::vector<NodeProbeResult>> probe_stability_candidates(const ProbeContext& context,
                                                                                      std::vector<std::string> names);

// A pass of the policy generation: at most kPolicyPassInFlight nodes at once, both targets of a node at
// the same time at full strength, each result handed to `handle` as it finishes. A failure of `handle`
// ends the pass with that failure and abandons the probes in flight.
[[nodiscard]] asio::awaitable<Result<void>> run_policy_pass(const ProbeContext& context, std::vector<std::string> names,
                                                           std::function<Result<void>(NodeProbeResult result)> handle);

struct FirstQuickStep {
  std::optional<NodeProbeResult> selected;
  std::vector<NodeProbeResult> backups;
};
// The selected node (when named) with the deep flag, beside the deep list check of the backups (only
// when deep); both at once.
[[nodiscard]] asio::awaitable<FirstQuickStep> first_quick_step(const ProbeContext& context,
                                                              std::optional<std::string> selected, bool deep,
                                                              std::vector<std::string> backups);

struct SecondQuickStep {
  ProbeReport selected_chatgpt;
  std::vector<NodeProbeResult> backups;
};
// The selected node's robots file once more, beside (unless a backup of the first step passed) the
// plain list check of the backups the first step left without a result; both at once.
[[nodiscard]] asio::awaitable<SecondQuickStep> second_quick_step(const ProbeContext& context, std::string selected,
                                                                std::vector<std::string> backups,
                                                                const std::vector<NodeProbeResult>& first_backups);

}  // namespace brimvale::ai
