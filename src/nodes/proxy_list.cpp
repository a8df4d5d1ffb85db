/*
 * Produces the proxy list in three stages: a snapshot of the stored context taken under the
 * configuration lock, the controller's answer with this application's keys added, and a second
 * look under the lock that the snapshot still holds. The lock is free between the first and last
 * stage, so that final comparison is what stops a list mixed from two contexts being returned.
 * File reads and lock attempts run on the blocking pool. The JSON helpers search objects by
 * halving, so they depend on sorted members and keep them sorted when adding keys.
 */
#include "nodes/proxy_list.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mihomo_api.h"
#include "storage/profile_documents.h"
#include "storage/config_mutation.h"
#include "storage/settings_store.h"
#include "util/task_runtime.h"

namespace brimvale::nodes {
namespace {

// The answer keeps the members of every object in ascending byte order; the keys added here go to
// their sorted places.
using Json = nlohmann::ordered_json;
using Member = std::pair<std::string, Json>;

// An absent id becomes an explicit null, so the key is present either way.
Json uuid_or_null(const std::optional<Uuid>& id) { return id ? Json(id->to_string()) : Json(nullptr); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A difference in a setting not named here does not fail the comparison. Port and secret count
// because the controller client is built from them.
bool same_compared_settings(const AppSettings& a, const AppSettings& b) {
  return a.proxy_mode == b.proxy_mode && a.proxy_mode_revision == b.proxy_mode_revision &&
         a.network_mode == b.network_mode && a.controller_port == b.controller_port &&
         a.controller_secret == b.controller_secret;
}

// A value whose objects, at every level, list their members in ascending byte order.
Json with_sorted_keys(Json value) {
  if (value.is_array()) {
    // Array items keep their positions; only the objects inside them are reordered.
    for (Json& item : value) item = with_sorted_keys(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  auto& members = value.get_ref<Json::object_t&>();
  std::vector<Member> sorted;
  sorted.reserve(members.size());
  // The object's own pairs have const keys and cannot be rearranged by a sort, so the members pass
  // through a vector with movable keys. The key is copied, the value moved.
  for (auto& [key, item] : members) sorted.emplace_back(key, with_sorted_keys(std::move(item)));
  // Byte order puts capitals before small letters: "b", "a", "B" becomes "B", "a", "b".
  std::ranges::sort(sorted, std::less<>(), &Member::first);
  Json out = Json::object();
  auto& out_members = out.get_ref<Json::object_t&>();
  out_members.reserve(sorted.size());
  // Appending directly skips ordered_map's own linear search for a duplicate; the keys come from
  // one object and are already distinct.
  for (auto& [key, item] : sorted) out_members.emplace_back(std::move(key), std::move(item));
  return out;
}

Json::object_t::iterator find_sorted(Json::object_t& members, std::string_view key) {
  // lower_bound stops at the first key not less than the one asked for, so equality still has to
  // be tested: with "a" and "c" stored, a search for "b" stops at "c" and counts as not found.
  const auto at = std::ranges::lower_bound(members, key, std::less<>(), [](const auto& member) {
    return std::string_view(member.first);
  });
  return at != members.end() && at->first == key ? at : members.end();
}

// Sets each key of `additions` (in ascending byte order, each once) on the sorted object: an existing
// key takes the new value, a new one goes to its sorted place.
void set_sorted(Json& object, std::vector<Member> additions) {
  auto& members = object.get_ref<Json::object_t&>();
  std::vector<Member> missing;
  for (Member& addition : additions) {
    if (const auto found = find_sorted(members, addition.first); found != members.end()) {
      found->second = std::move(addition.second);
    } else {
      // Collected in the order of `additions`, so `missing` is ascending too, which the append and
      // the merge below need.
      missing.push_back(std::move(addition));
    }
  }
  if (missing.empty()) return;
  // When the smallest new key sorts after the last member, all new keys do, and appending keeps
  // the order.
  if (members.empty() || members.back().first < missing.front().first) {
    for (Member& member : missing) members.emplace_back(std::move(member.first), std::move(member.second));
    return;
  }
  // The members' keys are const, so the object is rebuilt with the new keys merged in.
  Json::object_t merged;
  merged.reserve(members.size() + missing.size());
  auto next = missing.begin();
  // For an object holding just "proxies" and the new keys "modeRevision", "profileId" and
  // "revisionId", the first two are placed before "proxies" and the third is left for the loop
  // after this one. Rebuilding invalidates pointers to the object's earlier values.
  for (auto& [key, value] : members) {
    for (; next != missing.end() && next->first < key; ++next) merged.emplace_back(std::move(next->first), std::move(next->second));
    merged.emplace_back(key, std::move(value));
  }
  for (; next != missing.end(); ++next) merged.emplace_back(std::move(next->first), std::move(next->second));
  members = std::move(merged);
}

void set_sorted(Json& object, std::string key, Json value) {
  std::vector<Member> additions;
  additions.emplace_back(std::move(key), std::move(value));
  set_sorted(object, std::move(additions));
}

// The type is tested first because get_ref throws on a value of another type. The returned pointer
// holds only until a key is added to `object` itself.
Json* find_member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto& members = object.get_ref<Json::object_t&>();
  const auto found = find_sorted(members, key);
  return found == members.end() ? nullptr : &found->second;
}

bool is_selector_object(const Json& entry) {
  if (!entry.is_object()) return false;
  const auto type = entry.find("type");
  return type != entry.end() && type->is_string() && type->get_ref<const std::string&>() == kSelectorType;
}

// The cost and metadata keys on every object entry of `proxies`, by the entry's key.
Result<void> add_node_cost_keys(const SelectionServices& services, const std::filesystem::path& data_dir,
                                const Uuid& profile_id, const Uuid& revision_id, Json& answer) {
  const CostPreferences preferences = TRY(storage::load_openai_costs(services.fs, data_dir, profile_id));
  // A failed cost read or analysis fails the whole list; it is not returned without the cost keys.
  const auto analysis = TRY(analyse_revision_node_costs(services, data_dir, profile_id, revision_id, preferences));
  const ResolvedNodeCosts& costs = analysis->costs;
  const std::map<std::string, NodeMetadata>& metadata = analysis->metadata;
  // Added before "proxies" is looked up: a new key can rebuild the answer, which would leave a
  // pointer taken earlier dangling.
  set_sorted(answer, "costMode", std::string(json::word_of(costs.mode)));

  Json* proxies = find_member(answer, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return {};
  for (auto& [name, entry] : proxies->get_ref<Json::object_t&>()) {
    if (!entry.is_object()) continue;
    // An unknown cost is listed as null, while the budget verdict is still given. The keys are
    // added in ascending order, as set_sorted requires, with "metadata" left out when the node has
    // none.
    const auto multiplier = lookup_node_cost(costs, name);
    std::vector<Member> keys;
    keys.reserve(3);
    if (const auto found = metadata.find(name); found != metadata.end())
      keys.emplace_back("metadata", with_sorted_keys(to_json_value(found->second)));
    keys.emplace_back("trafficMultiplier", multiplier ? Json(*multiplier) : Json(nullptr));
    keys.emplace_back("withinCostBudget", node_within_cost_budget(costs, name));
    set_sorted(entry, std::move(keys));
  }
  return {};
}

// `pausedManualNode` and `manualNode` on the failover group's entry while it is a Selector.
Result<void> add_failover_group_keys(const SelectionServices& services, const std::filesystem::path& data_dir,
                                     const ProxyListContext& context, Json& answer) {
  // The caller has checked that a profile is active; the dereference depends on it.
  const Uuid& profile_id = *context.active_profile_id;
  const auto manual_node = TRY(storage::load_openai_selection(services.fs, data_dir, profile_id));
  const ProfileRecord record = TRY(services.store.load_profile_record(data_dir, profile_id));

  Json* group = nullptr;
  if (Json* proxies = find_member(answer, "proxies"); proxies != nullptr) group = find_member(*proxies, kOpenAiGroupName);
  std::optional<std::string> paused;
  // The record's policy is used only if the record still names the snapshot's revision and routes
  // by rules; otherwise the paused node stays null.
  if (record.active_revision_id == context.active_revision_id && record.routing_mode == RoutingMode::Rule) {
    const Json none(nullptr);
    paused = paused_manual_node(group != nullptr ? *group : none, record.openai_policy, manual_node);
  }
  if (group == nullptr || !is_selector_object(*group)) return {};
  std::vector<Member> keys;
  keys.emplace_back("manualNode", text_or_null(manual_node));
  keys.emplace_back("pausedManualNode", text_or_null(paused));
  // Changes the group's own members and not the object that holds it, so `group` is still valid
  // here.
  set_sorted(*group, std::move(keys));
  return {};
}

void add_stability_ranking(const SelectionServices& services, const ProxyListContext& context, Json& answer) {
  if (services.stability == nullptr) return;
  // One snapshot serves both the checks and the output, so the ranking written is the one that was
  // checked. If it belongs to another profile or revision, the key is left out instead of being
  // set to null.
  const StabilityStatus status = services.stability->status_snapshot();
  if (!status.enabled || !status.profile_id || status.profile_id != context.active_profile_id) return;
  if (status.revision_id != context.active_revision_id) return;
  set_sorted(answer, "openaiRanking", Json(to_sorted_json_value(status)));
}

bool is_ai_mode(const AppSettings& settings) { return settings.proxy_mode == ProxyMode::Ai; }

bool lock_busy(const AppError& error) {
  // The kind alone is too wide, since other refusals are conflicts as well; the text singles out
  // the busy lock, the one case worth retrying.
  return error.kind == AppError::Kind::Conflict && error.text == kConfigMutationBusyText;
}

// The list only reads: a lock held for a moment by another holder (the connection re-check comparing
// its verdict, the last step of a change) is waited out on the runtime's timer, up to the usual bound,
// so a view opened at that moment is not refused. A lock still held then is refused as busy.
template <typename Step>
asio::awaitable<std::invoke_result_t<Step&>> past_brief_holds(const SelectionServices& services, Step step) {
  const auto deadline = std::chrono::steady_clock::now() + kConfigMutationWaitLimit;
  for (;;) {
    // The step is passed without being moved, because a later round may need it again. `services`
    // is a reference held across suspensions, so the caller must keep its object alive until this
    // finishes.
    auto running = on_blocking_pool(services.tasks, step);
    auto outcome = co_await std::move(running);
    // The deadline is tested after the attempt, so the step runs at least once. Success and errors
    // other than a busy lock return at once.
    if (outcome || !lock_busy(outcome.error()) || std::chrono::steady_clock::now() >= deadline) co_return outcome;
    // A wait that reports false ends the retries with the last busy error.
    if (!co_await sleep_for(kConfigMutationRetryStep)) co_return outcome;
  }
}

}  // namespace

Result<ProxyListContext> snapshot_proxy_list_context(const SelectionServices& services,
                                                     const std::filesystem::path& data_dir) {
  ProxyListContext context;
  {
    // Count, ids and settings are read under one lease so that they belong together. Keep matters
    // because the verification takes a lease of its own before comparing the count: if that raised
    // it, the comparison could not succeed.
    const ConfigurationMutationLease lease = TRY(services.mutation_guard.try_acquire(MutationCount::Keep));
    context.mutation_count = services.mutation_guard.mutation_count();
    const PersistentAppState state = TRY(storage::load_persistent_state(services.fs, data_dir));
    context.active_profile_id = state.active_profile_id;
    context.active_revision_id = state.active_revision_id;
    context.settings = TRY(services.load_settings(data_dir));
  }
  // The lease ended with the block above, so the lock is not held while the core is asked. Without
  // a running core there is nothing to list, and this is reported as a changed context.
  const auto run = services.current_run();
  if (!run) return fail(context_changed_error());
  context.run = *run;
  return context;
}

Result<void> verify_proxy_list_context(const SelectionServices& services, const std::filesystem::path& data_dir,
                                       const ProxyListContext& snapshot) {
  const ConfigurationMutationLease lease = TRY(services.mutation_guard.try_acquire(MutationCount::Keep));
  // The count and the core run are compared before the two documents are read, so a change visible
  // there is refused without file access.
  if (services.mutation_guard.mutation_count() != snapshot.mutation_count) return fail(context_changed_error());
  const auto run = services.current_run();
  if (!run || *run != snapshot.run) return fail(context_changed_error());
  const PersistentAppState state = TRY(storage::load_persistent_state(services.fs, data_dir));
  const AppSettings settings = TRY(services.load_settings(data_dir));
  // Also catches a difference in the stored values that the count did not show.
  if (state.active_profile_id != snapshot.active_profile_id || state.active_revision_id != snapshot.active_revision_id ||
      !same_compared_settings(settings, snapshot.settings)) {
    return fail(context_changed_error());
  }
  return {};
}

Result<void> add_proxy_list_keys(const SelectionServices& services, const std::filesystem::path& data_dir,
                                 const ProxyListContext& context, Json& answer) {
  std::vector<Member> keys;
  keys.emplace_back("modeRevision", context.settings.proxy_mode_revision.to_string());
  keys.emplace_back("profileId", uuid_or_null(context.active_profile_id));
  keys.emplace_back("revisionId", uuid_or_null(context.active_revision_id));
  set_sorted(answer, std::move(keys));
  // Without an active profile, or outside the AI mode, the answer gets just the three keys above.
  if (!context.active_profile_id || !is_ai_mode(context.settings)) return {};
  // Costs are worked out per revision and need its id; the group keys below need only the profile.
  if (context.active_revision_id) {
    TRY(add_node_cost_keys(services, data_dir, *context.active_profile_id, *context.active_revision_id, answer));
  }
  TRY(add_failover_group_keys(services, data_dir, context, answer));
  add_stability_ranking(services, context, answer);
  return {};
}

asio::awaitable<Result<Json>> read_proxy_list(SelectionServices services) {
  using Snapshot = std::pair<std::filesystem::path, ProxyListContext>;
  auto snapshot_step = [services]() -> Result<Snapshot> {
    std::filesystem::path data_dir = TRY(services.data_folder());
    ProxyListContext context = TRY(snapshot_proxy_list_context(services, data_dir));
    return Snapshot{std::move(data_dir), std::move(context)};
  };
  auto snapshotting = past_brief_holds(services, std::move(snapshot_step));
  auto snapshotted = co_await std::move(snapshotting);
  if (!snapshotted) co_return fail(std::move(snapshotted).error());
  std::filesystem::path data_dir = std::move(snapshotted->first);
  std::optional<ProxyListContext> snapshot = std::move(snapshotted->second);

  // The client uses the snapshot's port and secret, the same values the verification compares at
  // the end.
  const auto client = CO_TRY(core::new_controller_client(services.tasks, snapshot->settings.controller_port,
                                                         snapshot->settings.controller_secret,
                                                         core::kControllerRequestTimeout, /*selection=*/false));
  auto getting = core::controller_get_sorted_json(client, "proxies");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer).error());
  // The helpers take the answer's members by get_ref, which would throw on anything but an object.
  if (!answer->is_object()) co_return fail(AppError::runtime(std::string(kProxyListShapeText)));

  // Mutable because the step edits its captured answer and then moves it out, so it can run only
  // once; it therefore goes straight to the pool and not through the retry loop. The context is
  // copied, as the verification still needs the snapshot.
  auto keys_step = [services, data_dir, context = *snapshot, answer = std::move(*answer)]() mutable -> Result<Json> {
    TRY(add_proxy_list_keys(services, data_dir, context, answer));
    return std::move(answer);
  };
  auto adding = on_blocking_pool(services.tasks, std::move(keys_step));
  auto listed = co_await std::move(adding);
  if (!listed) co_return listed;
  // Runs after the keys are added, so it covers the documents read for them as well as the
  // controller's answer. On a mismatch the finished list is dropped and the error returned.
  auto verify_step = [services, data_dir, context = std::move(*snapshot)] {
    return verify_proxy_list_context(services, data_dir, context);
  };
  auto verifying = past_brief_holds(services, std::move(verify_step));
  auto verified = co_await std::move(verifying);
  if (!verified) co_return fail(std::move(verified).error());
  co_return listed;
}

}  // namespace brimvale::nodes
