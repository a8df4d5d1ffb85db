/*
 * Runs one cycle that keeps the exit of the core's OpenAI group on a working node.
 * run_stability_cycle reads settings and profile, brings the kept records into scope, fetches the
 * group, and then either enforces a manual selection or plans, probes and decides. CycleContext
 * carries what was read before the probes; since no mutation lease is held while they run, the
 * second half takes the lease and compares everything again before it switches. StabilityState is
 * shared, so its lock is held for short stretches and never across a co_await; change_count shows
 * whether the state moved in between.
 */
#include "ai/stability_cycle.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "config/effective.h"
#include "core/mihomo_api.h"
#include "nodes/manual_outbound.h"
#include "nodes/node_metadata.h"
#include "nodes/node_selection.h"
#include "storage/app_log.h"
#include "storage/settings_store.h"
#include "util/utf8.h"

namespace brimvale::ai {
namespace {

using core::CoreJson;

// The group's members under the identity the policy keeps a node by (its trimmed name), each with the
// name the core knows it by.
using CoreNames = std::map<std::string, std::string, std::less<>>;

// What the first half read before its checks and hands to the second half. Node names are identities;
// the core is given its own names for them.
struct CycleContext {
  std::filesystem::path data_dir;
  AppSettings settings;
  Uuid profile_id;
  std::optional<Uuid> revision_id;
  ProfileRecord record;
  // Compared again before a switch, so that checks made against one run of the core never steer
  // another.
  core::CoreRunIdentity run;
  // Empty until the core is known to run; everything after that point dereferences it unchecked.
  std::optional<core::ControllerClient> client;
  CoreNames core_names;
  std::string exit;          // the identity of the group's exit ("REJECT" is its own)
  std::string exit_in_core;  // the group's "now", as the core names it
  std::vector<std::string> candidates;
  bool exit_is_candidate = false;
  // The cost revision the candidates were built from; the second half ends if the record then
  // carries another one.
  std::uint64_t cost_revision = 0;
  profiles::ResolvedNodeCosts costs;
  bool full_check_due = false;
  bool escalated = false;
  // Set only when the second quick step ran and failed too. One failure in the first step leaves
  // it false, and the exit is then kept.
  bool exit_failed = false;
  // The first step's backups, then those of the second step if it ran, then the exit last.
  std::vector<NodeProbeResult> outcomes;
  std::optional<std::size_t> exit_outcome;  // index into outcomes
  // A copy of the state's counter taken while planning; a different value at decision time means
  // the plan is stale.
  std::uint64_t change_count = 0;
};

// In manual or non-Ai modes only data_dir and settings are filled; persistent and record keep
// their defaults.
struct GateRead {
  std::filesystem::path data_dir;
  AppSettings settings;
  PersistentAppState persistent;
  std::optional<ProfileRecord> record;
};

enum class Gate : std::uint8_t { Open, Closed };

// The policy steers the group only in Rule routing, when enabled, and from benchmark version 2 on:
// a version 1 policy does not qualify.
bool policy_qualifies(const ProfileRecord& record) {
  const OpenAiPolicy& policy = record.openai_policy;
  return record.routing_mode == RoutingMode::Rule && policy.enabled && policy.benchmark_version >= 2;
}

bool is_legacy_or_manual(const AppSettings& settings) {
  return settings.manual_outbound.has_value() || settings.proxy_mode != ProxyMode::Ai;
}

AppError state_unavailable() { return AppError::runtime(std::string(kStateUnavailableText)); }

// Turns a failed lock into an AppError. The lock lasts as long as the returned guard, so callers
// scope it tightly and let it go before they await.
Result<GuardedMutex<StabilityState>::Guard> lock_state(StabilityManager& manager) {
  auto state = manager.state().lock();
  if (!state) return fail(state_unavailable());
  return std::move(*state);
}

// Runs body on the blocking pool and resumes with its result. Callers pass lambdas that capture
// their locals by reference, which holds only because they await the result before those locals go
// out of scope.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const StabilityServices& services, F body) {
  auto running = nodes::on_blocking_pool(services.tasks, std::move(body));
  co_return co_await std::move(running);
}

Result<GateRead> read_gate(const StabilityServices& services) {
  GateRead read;
  read.data_dir = TRY(services.data_folder());
  read.settings = TRY(services.load_settings(read.data_dir));
  if (is_legacy_or_manual(read.settings)) return read;
  read.persistent = TRY(storage::load_persistent_state(services.fs, read.data_dir));
  // With no active profile the record stays empty, which the caller treats like a policy that does
  // not qualify.
  if (read.persistent.active_profile_id)
    read.record = TRY(services.store.load_profile_record(read.data_dir, *read.persistent.active_profile_id));
  return read;
}

// The returned pointer refers into proxies and is valid only while that document lives. Null when
// the reply has no proxies object or the group is not in it.
const CoreJson* find_group(const CoreJson& proxies) {
  if (!proxies.is_object()) return nullptr;
  const auto all = proxies.find("proxies");
  if (all == proxies.end() || !all->is_object()) return nullptr;
  const auto group = all->find(std::string(profiles::kOpenAiGroupName));
  return group == all->end() ? nullptr : &*group;
}

bool is_selector(const CoreJson& group) {
  const auto type = group.find("type");
  return group.is_object() && type != group.end() && type->is_string() && type->get<std::string>() == "Selector";
}

// A group without a string "now" counts as standing on REJECT, so callers always have an exit name
// to compare.
std::string group_now(const CoreJson& group) {
  const auto now = group.find("now");
  return now != group.end() && now->is_string() ? now->get<std::string>() : std::string(kRejectExit);
}

std::vector<std::string> group_members(const CoreJson& group) {
  std::vector<std::string> members;
  const auto all = group.find("all");
  if (all == group.end() || !all->is_array()) return members;
  for (const auto& item : *all) {
    if (item.is_string()) members.push_back(item.get<std::string>());
  }
  return members;
}

// Of members that differ only by surrounding white space the first is the node, as it is the candidate
// of the policy generation.
CoreNames member_names(const CoreJson& group) {
  // The identity is built as its own string before member is moved into the map. emplace leaves an
  // existing key alone, which is what lets the first of several look-alikes win: for " A" followed
  // by "A " the map holds "A" with the core name " A".
  CoreNames names;
  for (std::string& member : group_members(group)) {
    std::string identity(utf8::trim_white_space(member));
    names.emplace(std::move(identity), std::move(member));
  }
  return names;
}

// The order is that of the map, sorted by identity, and not the order of the group's members.
std::vector<std::string> identities_of(const CoreNames& names) {
  std::vector<std::string> identities;
  identities.reserve(names.size());
  for (const auto& [identity, in_core] : names) identities.push_back(identity);
  return identities;
}

// A name the core gave: the identity of the node it is, or the name itself when it is no member known
// under an identity (REJECT stays REJECT).
std::string identity_of(const CoreNames& names, const std::string& in_core) {
  const auto found = names.find(utf8::trim_white_space(in_core));
  // The full core name must match too. If "A" stands for " A", then " A" gives "A", but the
  // look-alike "A " comes back unchanged and is not mistaken for the kept node.
  return found != names.end() && found->second == in_core ? found->first : in_core;
}

// A name without an entry is used as it stands, so REJECT can be passed through here even when the
// group does not list it.
std::string core_name_of(const CoreNames& names, std::string_view identity) {
  const auto found = names.find(identity);
  return found != names.end() ? found->second : std::string(identity);
}

// Keeps the order of identities, so the probing order worked out for the check list carries over
// to the core's names.
std::vector<std::string> core_names_of(const CoreNames& names, const std::vector<std::string>& identities) {
  std::vector<std::string> in_core;
  in_core.reserve(identities.size());
  for (const std::string& identity : identities) in_core.push_back(core_name_of(names, identity));
  return in_core;
}

// The group as the core holds it now; kGroupNotLoadedText when it is missing or not a selector.
asio::awaitable<Result<CoreJson>> fetch_group(const core::ControllerClient& client) {
  auto reading = core::controller_get_json(client, "proxies");
  auto proxies = co_await std::move(reading);
  if (!proxies) co_return fail(std::move(proxies).error());
  const CoreJson* group = find_group(*proxies);
  if (group == nullptr || !is_selector(*group)) co_return fail(AppError::runtime(std::string(kGroupNotLoadedText)));
  // Copies the group out, because the pointer refers into the reply that ends with this coroutine.
  co_return *group;
}

// Rounds down, so 59.9 seconds count as 59 and a period is over only once it has fully passed. A
// then that lies after now gives 0 instead of wrapping round in the unsigned result.
std::uint64_t whole_seconds_since(SteadyTime now, SteadyTime then) {
  return now > then ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count())
                    : 0;
}

// Only the ChatGPT verdict decides whether a node passed or failed here; the openai_api result is
// merely recorded with the node's health.
bool passed(const NodeProbeResult& result) { return result.chatgpt.state == ProbeState::Passed; }
bool failed(const NodeProbeResult& result) { return result.chatgpt.state == ProbeState::Failed; }

// ---- manual branch ----

// Everything the manual branch relied on still holds (M2 to M4); a changed mode fails, other changes end.
Result<bool> manual_context_holds(const StabilityServices& services, const CycleContext& context,
                                  const std::string& node) {
  // Settings, profile and core are all read anew, since each may have changed since the gate was
  // read. TRY turns a failed read into an error, which the caller keeps apart from the plain false
  // of a changed context.
  const AppSettings settings = TRY(services.load_settings(context.data_dir));
  TRY(nodes::ensure_ai_proxy_mode(settings));
  TRY(nodes::ensure_proxy_mode_revision(settings, context.settings.proxy_mode_revision));
  const ProfileRecord record = TRY(services.store.load_profile_record(context.data_dir, context.profile_id));
  const auto run = services.running_core();
  if (settings.controller_port != context.settings.controller_port ||
      settings.controller_secret != context.settings.controller_secret)
    return false;
  const PersistentAppState persistent = TRY(storage::load_persistent_state(services.fs, context.data_dir));
  if (persistent.active_profile_id != context.profile_id) return false;
  if (record.active_revision_id != context.revision_id || !policy_qualifies(record)) return false;
  // The selection itself may have been cleared or moved to another node meanwhile; this branch
  // then no longer has a say.
  if (record.openai_policy.manual_selection != node) return false;
  return run == context.run;
}

asio::awaitable<Result<void>> run_manual_branch(StabilityManager& manager, const StabilityServices& services,
                                                const CycleContext& context, std::string node) {
  // Taking the lease with Keep does not count a change by itself. count_change is called later,
  // only on the paths that really ask the core to switch, so a cycle that finds the exit in place
  // counts nothing.
  auto lease = services.mutation_guard.try_lease(MutationCount::Keep);
  if (!lease) co_return fail(AppError::conflict(std::string(kLockBusyText)));
  auto checking = blocking(services, [&services, &context, &node] { return manual_context_holds(services, context, node); });
  auto holds = co_await std::move(checking);
  if (!holds) co_return fail(std::move(holds).error());
  if (!*holds) co_return Result<void>{};
  auto fetching = fetch_group(*context.client);
  auto group = co_await std::move(fetching);
  if (!group) co_return fail(std::move(group).error());
  const bool usable = nodes::is_eligible_selector_member(*group, context.record.openai_policy, node);
  const std::string now = group_now(*group);
  // There are four cases: a usable node is selected unless it is the exit already, and an unusable
  // one is replaced by REJECT unless the group stands there already. Two of them send nothing to
  // the core.
  if (usable && now != node) {
    // Counted before the request, so the change is on record even when the request fails and its
    // effect on the core is unknown.
    services.mutation_guard.count_change(*lease);
    auto selecting = core::select_group_proxy(*context.client, std::string(profiles::kOpenAiGroupName), node);
    auto selected = co_await std::move(selecting);
    if (!selected) co_return fail(std::move(selected).error());
  } else if (!usable && now != kRejectExit) {
    // The group must offer REJECT before it is asked for; otherwise the cycle fails here with
    // nothing counted or sent.
    auto member = nodes::ensure_group_member(*group, kRejectExit);
    if (!member) co_return fail(std::move(member).error());
    services.mutation_guard.count_change(*lease);
    auto selecting =
        core::select_group_proxy(*context.client, std::string(profiles::kOpenAiGroupName), std::string(kRejectExit));
    auto selected = co_await std::move(selecting);
    if (!selected) co_return fail(std::move(selected).error());
  }
  auto state = lock_state(manager);
  if (!state) co_return fail(std::move(state).error());
  StabilityState& held = **state;
  // Raised even when no switch was needed, so a plan made from the earlier state does not pass the
  // count comparison.
  held.change_count += 1;
  held.current_exit = usable ? node : std::string(kRejectExit);
  held.status.running = false;
  held.exit_watch = false;
  held.status.message = std::string(usable ? kManualUsableText : kManualUnusableText);
  co_return Result<void>{};
}

// ---- automatic branch, first half ----

// The check list of step 14: the candidates other than the exit, oldest check first.
std::vector<std::string> order_check_list(const StabilityState& state, const CycleContext& context) {
  // Sort key of one candidate. late_before_time outranks the age of the last check, while late
  // only breaks ties between equal ages.
  struct Keyed {
    bool late_before_time;
    std::uint64_t checked_at;
    bool late;
    std::string name;
  };
  std::vector<Keyed> keyed;
  for (const std::string& name : context.candidates) {
    // The exit is probed separately as the selected node, so it must not appear among its own
    // backups.
    if (name == context.exit) continue;
    const bool same_server =
        context.exit_is_candidate && nodes_share_known_identity(state.fingerprints, name, context.exit);
    const auto found = state.node_health.find(name);
    // A node without a health record gets time 0 and so sorts as the longest unchecked.
    const std::uint64_t checked = found == state.node_health.end() ? 0 : found->second.chatgpt.checked_at;
    // Outside a full check, nodes on the exit's own server go last whatever their age, as they are
    // likely to fail together with it. Take A on that server checked at 100, B checked at 200 and
    // C never checked: the order is C, B, A. When a full check is due only age counts first,
    // giving C, A, B.
    keyed.push_back(Keyed{!context.full_check_due && same_server, checked, same_server, name});
  }
  // The sort is stable, so nodes equal in all three keys keep the order of the candidates.
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.late_before_time != b.late_before_time) return b.late_before_time;
    if (a.checked_at != b.checked_at) return a.checked_at < b.checked_at;
    return !a.late && b.late;
  });
  std::vector<std::string> names;
  for (Keyed& entry : keyed) names.push_back(std::move(entry.name));
  return names;
}

// Step 14: the exit's bookkeeping, the plan of the checks and the check list.
Result<std::vector<std::string>> plan_checks(StabilityManager& manager, CycleContext& context, bool& escalation_allowed) {
  auto state = TRY(lock_state(manager));
  StabilityState& held = *state;
  const SteadyTime now = manager.clock().steady_now();
  bool changed = false;
  // The group stands on another exit than the one last recorded, or none was recorded. The
  // previous exit's escalation time is forgotten, so the new exit can be checked twice at once if
  // it fails.
  if (!held.current_exit || *held.current_exit != context.exit) {
    held.change_count += 1;
    held.current_exit = context.exit;
    held.last_escalation = std::nullopt;
    changed = true;
  }
  // Must be read before exit_watch is overwritten below: it tells that the exit was watched until
  // now and has just stopped being a candidate.
  const bool dropped = held.exit_watch && !context.exit_is_candidate;
  held.status.running = true;
  held.status.eligible = !context.candidates.empty();
  held.exit_watch = context.exit_is_candidate;
  // A full check is due on a new or dropped exit, when none was made yet, or once the period is
  // over. The time of the last one is written only in decide, so a cycle that ends early leaves
  // the check due.
  context.full_check_due = changed || dropped || !held.last_full_check ||
                           whole_seconds_since(now, *held.last_full_check) >= kFullCheckPeriod.count();
  // Limits how often a failing exit gets the second quick step; without a recorded escalation it
  // is allowed at once.
  escalation_allowed =
      !held.last_escalation || whole_seconds_since(now, *held.last_escalation) >= kEscalationPeriod.count();
  // Taken after the increment above, so this cycle's own change does not make its plan look stale.
  context.change_count = held.change_count;
  return order_check_list(held, context);
}

// Step 15: the first quick step, and the second when the exit failed and escalation is allowed.
asio::awaitable<void> run_checks(const StabilityServices& services, const StabilityManager& manager,
                                 CycleContext& context, std::vector<std::string> check_list, bool escalation_allowed) {
  const ProbeContext probes{.client = *context.client,
                            .targets = services.targets,
                            .clock = &manager.clock(),
                            .list_cut = services.list_cut};
  // The core is asked about each node by its own name; the outcomes carry the identities.
  const std::vector<std::string> backups = core_names_of(context.core_names, check_list);
  std::optional<std::string> selected;
  // An exit that is no candidate, such as REJECT, is not probed; the step then gets the backups
  // alone.
  if (context.exit_is_candidate) selected = context.exit_in_core;
  auto first_step = first_quick_step(probes, selected, context.full_check_due, backups);
  FirstQuickStep first = co_await std::move(first_step);
  // Copied and not moved, because the second step below still needs first.backups.
  context.outcomes = first.backups;
  if (first.selected) {
    NodeProbeResult exit_result = std::move(*first.selected);
    // A single failure may be a passing fault, so the exit is asked once more before it counts as
    // failed. If escalation is not allowed yet, the first failure stands in the outcomes and
    // exit_failed stays false.
    if (failed(exit_result) && escalation_allowed) {
      auto second_step = second_quick_step(probes, context.exit_in_core, backups, first.backups);
      SecondQuickStep second = co_await std::move(second_step);
      // Only the ChatGPT part is replaced; the openai_api result remains that of the first step.
      exit_result.chatgpt = second.selected_chatgpt;
      context.escalated = true;
      context.exit_failed = second.selected_chatgpt.state == ProbeState::Failed;
      context.outcomes.insert(context.outcomes.end(), second.backups.begin(), second.backups.end());
    }
    // The index is taken just before the push, so it points at the exit's entry however many
    // backups come before it.
    context.exit_outcome = context.outcomes.size();
    context.outcomes.push_back(std::move(exit_result));
  }
  // Done last, since both steps work with the core's names, while the health records and the
  // ranking use identities.
  for (NodeProbeResult& outcome : context.outcomes) outcome.name = identity_of(context.core_names, outcome.name);
}

// ---- second half ----

// Step 17 and 18: a changed mode fails; any other change answers false.
Result<bool> automatic_context_holds(const StabilityServices& services, const StabilityManager& manager,
                                     const CycleContext& context) {
  // The automatic counterpart of manual_context_holds, run after the probes. A false answer ends
  // the cycle quietly, while a failed read or a changed mode is reported as an error.
  const AppSettings settings = TRY(services.load_settings(context.data_dir));
  TRY(nodes::ensure_ai_proxy_mode(settings));
  TRY(nodes::ensure_proxy_mode_revision(settings, context.settings.proxy_mode_revision));
  if (manager.stop_requested()) return false;
  if (services.running_core() != std::optional<core::CoreRunIdentity>(context.run)) return false;
  if (settings.controller_port != context.settings.controller_port ||
      settings.controller_secret != context.settings.controller_secret)
    return false;
  const PersistentAppState persistent = TRY(storage::load_persistent_state(services.fs, context.data_dir));
  if (persistent.active_profile_id != context.profile_id) return false;
  const ProfileRecord record = TRY(services.store.load_profile_record(context.data_dir, context.profile_id));
  // A node selected by hand while the probes ran takes precedence; the automatic choice must not
  // override it.
  if (record.openai_policy.manual_selection) return false;
  if (record.active_revision_id != context.revision_id || !policy_qualifies(record)) return false;
  // The record carries the profile's cost preferences as just read from their document.
  return record.openai_policy.costs.revision == context.cost_revision;
}

// verified holds when the target passed in this cycle and its latest recorded verdict agrees,
// which is the condition for storing the run as verified.
struct Decision {
  std::string target;
  bool verified = false;
};

// Step 21, under the state lock: merges the outcomes, ranks, and chooses the target.
Decision decide(StabilityState& held, const CycleContext& context, std::uint64_t now, SteadyTime steady_now) {
  const std::vector<NodeProbeResult>& outcomes = context.outcomes;
  const auto is_exit_outcome = [&](std::size_t index) { return context.exit_outcome && *context.exit_outcome == index; };
  const bool any_passed = std::ranges::any_of(outcomes, passed);
  const bool some_fingerprinted = std::ranges::any_of(
      outcomes, [&](const NodeProbeResult& result) { return held.fingerprints.contains(result.name); });
  // Tells a failure of everything from the failure of a node. Two failed outcomes with at least
  // one known fingerprint are enough; a single failed outcome never is, as it says nothing about
  // the others.
  const bool common_failure = outcomes.size() >= 2 && std::ranges::all_of(outcomes, failed) && some_fingerprinted;

  if (context.full_check_due) held.last_full_check = steady_now;
  if (context.escalated) held.last_escalation = steady_now;
  // A passing exit lifts the escalation limit, so its next failure can be checked twice without
  // waiting. This must follow the line above, which sets the time.
  if (context.exit_outcome && passed(outcomes[*context.exit_outcome])) held.last_escalation = std::nullopt;
  if (!outcomes.empty()) {
    held.status.last_check = now;
    // Once set, the flag stays until some node passes. After a common failure, a cycle with one
    // failed outcome keeps it set, while one pass clears it. A cycle without outcomes does not
    // touch it.
    held.status.common_failure = common_failure || (!any_passed && held.status.common_failure);
  }
  // A twin is another node with the exit's identity. One that passes although the exit failed
  // twice makes the exit's failure doubtful as a sign about that server, so twins get their own
  // treatment below.
  const bool twin_passed =
      context.exit_failed && std::ranges::any_of(outcomes, [&](const NodeProbeResult& result) {
        return passed(result) && result.name != context.exit &&
               nodes_share_identity(held.fingerprints, result.name, context.exit);
      });
  std::vector<std::string> passing;
  for (const NodeProbeResult& result : outcomes) {
    if (!passed(result)) continue;
    if (twin_passed && nodes_share_identity(held.fingerprints, result.name, context.exit)) continue;
    passing.push_back(result.name);
  }
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    const NodeProbeResult& result = outcomes[index];
    // A failed exit's first answer is kept unless it was checked twice in this cycle and another
    // node passed: that failure counts, so a failing exit is held off and replaced in time.
    const bool exit_failure_dropped = is_exit_outcome(index) && failed(result) && !(context.exit_failed && any_passed);
    // A failure counts against a node only if another node passed in the same cycle; otherwise
    // nothing tells the node's fault from that of the connection. So with A failed and B passed,
    // A's failure is recorded, and with both failed neither is.
    const bool discard = common_failure || (failed(result) && !any_passed) || (exit_failure_dropped && !twin_passed);
    // Creates an empty record for a node that is checked for the first time.
    NodeHealth& health = held.node_health[result.name];
    apply_node_probe_outcome(health, false, result.chatgpt, result.openai_api, now, discard);
  }
  if (twin_passed) record_node_probe_sample(held.node_health[context.exit], now, SampleKind::ProbeFailed);
  // Ranks after the merge, so this cycle's outcomes already weigh in the choice below.
  held.ranking = rank_stability_candidates(context.record.openai_policy, held.node_health, context.candidates,
                                           context.costs, now);
  held.status.message = std::string(kDecisionText);

  const auto verdict = [&](const std::string& name) {
    const auto found = held.node_health.find(name);
    return found != held.node_health.end() && latest_node_probe_verdict(found->second, now);
  };
  // With everything failing there is nothing better to switch to, so the exit is kept, unverified.
  // This also holds while the flag still stands from an earlier cycle.
  if (held.status.common_failure && context.exit_is_candidate) {
    held.status.message = std::string(kCommonFailureText);
    return Decision{context.exit, false};
  }
  if (twin_passed && std::ranges::any_of(passing, [&](const std::string& name) {
        return nodes_share_known_identity(held.fingerprints, name, context.exit) && verdict(name);
      })) {
    std::erase_if(passing,
                  [&](const std::string& name) { return nodes_share_known_identity(held.fingerprints, name, context.exit); });
  }
  const bool exit_passing = std::ranges::find(passing, context.exit) != passing.end();
  const SelectionScope scope{context.profile_id, context.revision_id.value_or(Uuid{}), context.run};
  // Chooses anew after a manual pause, even if the exit works. It also does so when the profile,
  // revision or run differs from the held scope, but then only if this run was verified before and
  // the exit has just passed.
  const bool rechoose =
      held.manual_pause || (held.selection_scope != scope && held.verified_run == context.run && exit_passing);
  Decision decision;
  // The usual case: without a reason to choose anew, a candidate exit that did not fail twice
  // stays, even if another node now ranks higher. This keeps the exit from jumping between nodes
  // of similar rank.
  if (!rechoose && !twin_passed && !context.exit_failed && context.exit_is_candidate) {
    decision.target = context.exit;
  } else {
    decision.target = choose_exit_from_ranking(held.node_health, held.ranking, context.exit, rechoose, now, passing);
  }
  decision.verified = std::ranges::find(passing, decision.target) != passing.end() && verdict(decision.target);
  if (context.exit_failed && decision.target == context.exit) held.status.message = std::string(kExitKeptAfterFailureText);
  return decision;
}

std::string_view reject_message(CostMode mode, bool switched) {
  if (switched) return mode == CostMode::Value ? kSwitchedToRejectValueText : kSwitchedToRejectQualityText;
  return mode == CostMode::Value ? kRejectKeptValueText : kRejectKeptQualityText;
}

asio::awaitable<Result<void>> run_second_half(StabilityManager& manager, const StabilityServices& services,
                                              CycleContext& context) {
  // Held until the coroutine returns, so the comparison, the decision and the switch are covered
  // by one lease. A lease that is taken elsewhere ends the cycle with a conflict error instead of
  // waiting.
  auto lease = services.mutation_guard.try_lease(MutationCount::Keep);
  if (!lease) co_return fail(AppError::conflict(std::string(kLockBusyText)));
  auto checking = blocking(services, [&] { return automatic_context_holds(services, manager, context); });
  auto holds = co_await std::move(checking);
  if (!holds) co_return fail(std::move(holds).error());
  if (!*holds) {
    manager.mark_state_changed();
    co_return Result<void>{};
  }
  auto fetching = fetch_group(*context.client);
  auto group = co_await std::move(fetching);
  if (!group) {
    // The error is recognised by its text, so it must stay the very constant that fetch_group
    // returns. A group that went away is a changed context; other errors, such as a failed
    // request, are passed on.
    if (group.error().text != kGroupNotLoadedText) co_return fail(std::move(group).error());
    manager.mark_state_changed();
    co_return Result<void>{};
  }
  // The group was moved to another exit during the probes, so the outcomes belong to a situation
  // that is over.
  if (group_now(*group) != context.exit_in_core) {
    manager.mark_state_changed();
    co_return Result<void>{};
  }
  Decision decision;
  {
    auto state = lock_state(manager);
    if (!state) co_return fail(std::move(state).error());
    // The state was changed after the plan was made; the outcomes are dropped before decide can
    // merge them into the records.
    if ((*state)->change_count != context.change_count) co_return Result<void>{};
    decision = decide(**state, context, manager.now_unix(), manager.clock().steady_now());
  }
  const CostMode mode = context.costs.mode;
  if (decision.target != context.exit) {
    // Looks the name up in the group just fetched and not in context.core_names, because the
    // members may have been renamed or reloaded during the probes.
    const std::string target = core_name_of(member_names(*group), decision.target);
    // Checked before the change is counted, so a target the group no longer offers fails without
    // any effect.
    auto member = nodes::ensure_group_member(*group, target);
    if (!member) co_return fail(std::move(member).error());
    services.mutation_guard.count_change(*lease);
    auto selecting = core::select_group_proxy(*context.client, std::string(profiles::kOpenAiGroupName), target);
    auto selected = co_await std::move(selecting);
    if (!selected) co_return fail(std::move(selected).error());
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::NodeStability,
                            std::string(kSwitchLogLine));
    // Locked again only after the core accepted the switch, so a failed request leaves the
    // recorded exit as it was.
    auto state = lock_state(manager);
    if (!state) co_return fail(std::move(state).error());
    StabilityState& held = **state;
    held.change_count += 1;
    if (decision.verified) {
      held.verified_run = context.run;
      held.manual_pause = false;
    }
    const bool reject = decision.target == kRejectExit;
    held.status.message = std::string(reject ? reject_message(mode, true) : kSwitchedToNodeText);
    held.exit_watch = !reject;
    held.last_escalation = std::nullopt;
    // Recorded here so that the next plan_checks finds the same exit and does not take this
    // cycle's own switch for an outside change, which would make a full check due.
    held.current_exit = decision.target;
    held.status.last_switch = manager.now_unix();
    co_return Result<void>{};
  }
  // The exit stays, so nothing was sent to the core. Only the bookkeeping is left, and a lock that
  // fails here does not turn the cycle into an error.
  auto state = manager.state().lock();
  if (!state) co_return Result<void>{};
  if (decision.verified) {
    (*state)->verified_run = context.run;
    (*state)->manual_pause = false;
  }
  if (context.exit == kRejectExit) (*state)->status.message = std::string(reject_message(mode, false));
  co_return Result<void>{};
}

// Steps 6 and 7: the records' scope and the per-cycle bookkeeping of the gate.
asio::awaitable<Result<void>> refresh_scope(StabilityManager& manager, const StabilityServices& services,
                                            const CycleContext& context) {
  // Fingerprints are rebuilt when the records belong to another profile or revision. Without a
  // revision there is no source file to build them from, so rebuild stays false.
  bool rebuild = false;
  {
    auto state = lock_state(manager);
    if (!state) co_return fail(std::move(state).error());
    rebuild = ((*state)->records_profile_id != context.profile_id ||
               (*state)->records_revision_id != context.revision_id) &&
              context.revision_id;
  }
  std::optional<NodeFingerprints> fingerprints;
  if (rebuild) {
    auto building = blocking(services, [&]() -> Result<NodeFingerprints> {
      const std::string source = TRY(services.store.read_revision_file(context.data_dir, context.profile_id,
                                                                       *context.revision_id,
                                                                       storage::RevisionFile::Source));
      return build_stability_node_fingerprints(source);
    });
    auto built = co_await std::move(building);
    if (!built) co_return fail(std::move(built).error());
    fingerprints = std::move(*built);
  }
  auto state = lock_state(manager);
  if (!state) co_return fail(std::move(state).error());
  StabilityState& held = **state;
  // fingerprints is empty when nothing was rebuilt. The build ran without the lock, because it
  // reads a file on the blocking pool.
  prune_stability_node_records(held, context.profile_id, context.revision_id, std::move(fingerprints));
  // Health gathered for another target says nothing about ChatGPT, so it is dropped, and the
  // raised count makes plans based on it stale.
  if (held.status.selection_target != Target::Chatgpt) {
    held.node_health.clear();
    held.change_count += 1;
    held.status.last_check = std::nullopt;
  }
  held.status.selection_target = Target::Chatgpt;
  std::set<std::string_view> selected;
  // The views point into context.record, which outlives this set.
  for (const OpenAiNodeScore& entry : context.record.openai_policy.selected_nodes) selected.insert(entry.name);
  // Records of nodes the policy no longer selects go, so a node that is selected again later
  // starts without old samples.
  std::erase_if(held.node_health, [&](const auto& record) { return !selected.contains(record.first); });
  held.status.profile_id = context.profile_id;
  held.status.revision_id = context.revision_id;
  held.status.enabled = true;
  co_return Result<void>{};
}

// Step 12: the resolved costs, from the cache while the cost revision holds.
asio::awaitable<Result<void>> resolve_costs(StabilityManager& manager, const StabilityServices& services,
                                            CycleContext& context) {
  if (context.record.openai_policy.costs_unreadable) co_return fail(*context.record.openai_policy.costs_unreadable);
  const CostPreferences& preferences = context.record.openai_policy.costs;
  context.cost_revision = preferences.revision;
  {
    auto state = lock_state(manager);
    if (!state) co_return fail(std::move(state).error());
    if ((*state)->cost_cache && (*state)->cost_cache->revision == preferences.revision) {
      context.costs = (*state)->cost_cache->costs;
      co_return Result<void>{};
    }
  }
  // Needed only after a cache miss, since resolving reads the revision's source file; cached costs
  // are used without one.
  if (!context.revision_id) co_return fail(AppError::runtime(std::string(kNoRevisionText)));
  // Both captured references stay valid while the pool works, as this coroutine is suspended here
  // and context belongs to its caller.
  auto resolving = blocking(services, [&]() -> Result<profiles::ResolvedNodeCosts> {
    const std::string source = TRY(services.store.read_revision_file(context.data_dir, context.profile_id,
                                                                     *context.revision_id, storage::RevisionFile::Source));
    return services.resolve_node_costs(preferences, source);
  });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(std::move(resolved).error());
  context.costs = std::move(*resolved);
  auto state = lock_state(manager);
  if (!state) co_return fail(std::move(state).error());
  (*state)->cost_cache = CostCacheEntry{preferences.revision, context.costs};
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_stability_cycle(StabilityManager& manager, const StabilityServices& services) {
  auto reading = blocking(services, [&services] { return read_gate(services); });
  auto gate = co_await std::move(reading);
  if (!gate) co_return fail(std::move(gate).error());
  // The cycle has nothing to steer in these cases, so it only lets the manager sync with the
  // profile and ends without an error.
  if (is_legacy_or_manual(gate->settings) || !gate->record || !policy_qualifies(*gate->record)) {
    manager.sync_with_profile(services);
    co_return Result<void>{};
  }
  CycleContext context;
  context.data_dir = gate->data_dir;
  context.settings = gate->settings;
  context.profile_id = *gate->persistent.active_profile_id;
  context.record = std::move(*gate->record);
  context.revision_id = context.record.active_revision_id;

  // Comes before the core is looked for, so the records follow a changed profile even while no
  // core runs.
  auto scoping = refresh_scope(manager, services, context);
  auto scoped = co_await std::move(scoping);
  if (!scoped) co_return fail(std::move(scoped).error());

  const auto run = services.running_core();
  // No core is a waiting state, not an error. Forgetting current_exit makes plan_checks see a new
  // exit once a core is up, which makes a full check due.
  if (!run) {
    if (auto state = manager.state().lock()) {
      (*state)->status.running = false;
      (*state)->status.message = std::string(kWaitingForCoreText);
      (*state)->current_exit = std::nullopt;
      (*state)->verified_run = std::nullopt;
      (*state)->exit_watch = false;
    }
    co_return Result<void>{};
  }
  context.run = *run;
  auto client = core::controller_client_with_timeout(services.tasks, context.settings, services.controller_limit);
  if (!client) co_return fail(std::move(client).error());
  context.client = std::move(*client);
  auto fetching = fetch_group(*context.client);
  auto group = co_await std::move(fetching);
  if (!group) co_return fail(std::move(group).error());
  context.core_names = member_names(*group);
  context.exit_in_core = group_now(*group);
  // Needs both lines above: the identity can only be found once the member map is built.
  context.exit = identity_of(context.core_names, context.exit_in_core);

  // A manual selection ends the cycle in its own branch, before any costs are resolved or nodes
  // probed.
  if (const auto& manual = context.record.openai_policy.manual_selection) {
    auto branch = run_manual_branch(manager, services, context, *manual);
    co_return co_await std::move(branch);
  }

  auto costing = resolve_costs(manager, services, context);
  auto costed = co_await std::move(costing);
  if (!costed) co_return fail(std::move(costed).error());
  // Depends on the resolved costs and the group's members, so it must follow both; only identities
  // go in, and the exit can then be compared with the result directly.
  context.candidates =
      stability_candidate_names(context.record.openai_policy, context.costs, identities_of(context.core_names));
  context.exit_is_candidate = std::ranges::find(context.candidates, context.exit) != context.candidates.end();

  bool escalation_allowed = false;
  auto check_list = plan_checks(manager, context, escalation_allowed);
  if (!check_list) co_return fail(std::move(check_list).error());
  // The probes run without a lease or the state lock, as they may take long. A failed probe is no
  // error here but an outcome for the second half to judge.
  auto checking = run_checks(services, manager, context, std::move(*check_list), escalation_allowed);
  co_await std::move(checking);

  auto deciding = run_second_half(manager, services, context);
  co_return co_await std::move(deciding);
}

}  // namespace brimvale::ai
