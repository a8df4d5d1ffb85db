/*
 * Carries a node pick, or a return to automatic selection, from the request to the running core
 * under one configuration lease. Storage work and context checks run on the blocking pool, and the
 * controller is read and written in between. The context is compared again after the group was
 * read and on both sides of the read-back, because the profile or the core run may change during
 * any wait. For the failover group the stored pick changes before the core is asked, so the later
 * steps either keep it or put the previous one back.
 */
#include "nodes/group_selection.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/mihomo_api.h"
#include "nodes/manual_outbound.h"
#include "nodes/node_metadata.h"
#include "nodes/node_selection.h"
#include "nodes/openai_failover.h"
#include "storage/profile_documents.h"

namespace brimvale::nodes {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the checks before the first read leave for the rest of the body.
struct PickContext {
  std::filesystem::path data_dir;
  AppSettings settings;
  // Its `openai_policy` decides the candidates, whether a pick is stored, and whether a clear goes
  // to the synchronisation.
  ProfileRecord record;
};

// Whether a pick of the failover group was stored before the write, and the one it replaced.
struct StoredPick {
  // False for other groups and for a disabled policy; nothing may then be written back.
  bool stored = false;
  // Empty with `stored` true means there was no earlier pick, and a restore then stores none.
  std::optional<std::string> previous;
};

// Only the name counts, so the group takes the failover path whatever type the core reports for
// it.
bool is_openai_group(const GroupNodeRequest& request) { return request.group == kOpenAiGroupName; }

Unexpected invalid(std::string_view text) { return fail(AppError::invalid_input(std::string(text))); }

Result<void> require_current_context(const SelectionServices& services, const std::filesystem::path& data_dir,
                                     const GroupNodeRequest& request, const core::CoreRunIdentity& run) {
  // A lookup that fails keeps its own error; only a successful answer of "not current" becomes the
  // context-changed error.
  const bool current = TRY(is_active_context_current(services.fs, data_dir, request.profile_id, request.revision_id,
                                                     run, services.current_run));
  if (!current) return fail(context_changed_error());
  return {};
}

// The mode revision, the outbound mode, the context, then the profile record.
Result<PickContext> check_request(const SelectionServices& services, const GroupNodeRequest& request,
                                  const core::CoreRunIdentity& run) {
  PickContext context;
  context.data_dir = TRY(services.data_folder());
  context.settings = TRY(services.load_settings(context.data_dir));
  // Compared before the mode, so a page from before a mode switch is told to refresh, not that the
  // other mode is in force.
  TRY(ensure_proxy_mode_revision(context.settings, request.mode_revision));
  // The failover group needs mode Ai and other groups need any mode but Ai, so a group can be
  // written only while its own way of choosing is in force.
  TRY(is_openai_group(request) ? ensure_ai_proxy_mode(context.settings) : ensure_manual_proxy_mode(context.settings));
  TRY(require_current_context(services, context.data_dir, request, run));
  context.record = TRY(services.store.load_profile_record(context.data_dir, request.profile_id));
  return context;
}

// The failover group admits a manual pick within the cost budget, in a supported region, among the
// policy's candidates, in this order.
Result<void> check_openai_pick(const SelectionServices& services, const PickContext& context,
                               const GroupNodeRequest& request, std::string_view node) {
  const CostPreferences preferences = TRY(storage::load_openai_costs(services.fs, context.data_dir, request.profile_id));
  // The costs come from the source text of the revision the request names, joined with the
  // profile's stored preferences.
  const std::string source = TRY(services.store.read_revision_file(context.data_dir, request.profile_id,
                                                                   request.revision_id, storage::RevisionFile::Source));
  const ResolvedNodeCosts costs = TRY(resolve_node_costs(services, preferences, source));
  // The first failing test picks the message: a node both over budget and outside the regions is
  // reported as over budget.
  if (!node_within_cost_budget(costs, node)) return invalid(kOverBudgetText);
  if (!is_supported_region_node(node)) return invalid(classify_node_region(node).region_reason);
  const OpenAiPolicy& policy = context.record.openai_policy;
  // A disabled policy refuses every pick here, even of a node its selection lists.
  if (!policy.enabled || !among_selected_nodes(policy, node)) return invalid(kNotACandidateText);
  return {};
}

// A pick is tested for membership and, in the failover group, against its policy; a clear is
// tested for whether something can choose in the user's place.
Result<void> check_against_group(const SelectionServices& services, const PickContext& context,
                                 const GroupNodeRequest& request, const CoreJson& entry, bool automatic) {
  if (request.node) {
    TRY(ensure_group_member(entry, *request.node));
    if (is_openai_group(request)) TRY(check_openai_pick(services, context, request, *request.node));
    return {};
  }
  // The failover group's Selector form has no automatic type, but its clear is handled by the
  // synchronisation, so the type test below must not refuse it.
  if (automatic) return {};
  const auto type = group_string_field(entry, "type");
  if (type != kUrlTestType && type != kFallbackType) return invalid(kNoAutomaticModeText);
  return {};
}

// The checks against the group, the context again, then the new stored pick of the failover group
// while its policy is enabled: nothing has reached the core yet when any of these fails.
Result<StoredPick> prepare_write(const SelectionServices& services, const PickContext& context,
                                 const GroupNodeRequest& request, const core::CoreRunIdentity& run,
                                 const CoreJson& entry, bool automatic) {
  TRY(check_against_group(services, context, request, entry, automatic));
  // The group was read from the controller since check_request ran, so the context may have moved;
  // it must hold before anything is stored.
  TRY(require_current_context(services, context.data_dir, request, run));
  // A pick gets here only with the policy enabled, since check_openai_pick refuses it otherwise;
  // the second condition therefore matters for a clear.
  if (!is_openai_group(request) || !context.record.openai_policy.enabled) return StoredPick{};
  StoredPick pick{.stored = true, .previous = {}};
  // Must be read before the store below overwrites it, as the restore has no other source.
  pick.previous = TRY(storage::load_openai_selection(services.fs, context.data_dir, request.profile_id));
  const auto next = request.node ? std::optional<std::string_view>(*request.node) : std::nullopt;
  TRY(storage::store_openai_selection(services.store, context.data_dir, request.profile_id, next));
  return pick;
}

asio::awaitable<Result<ConfigurationMutationLease>> wait_for_selection_lock(ConfigurationMutationGuard& guard,
                                                                            const SelectionTiming& timing) {
  const auto deadline = SteadyClock::now() + timing.lock_wait_limit;
  for (;;) {
    // Tried before the deadline is looked at, so even a wait limit of zero gets one attempt.
    auto lease = guard.try_lease(MutationCount::Raise);
    if (lease) co_return std::move(*lease);
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) co_return fail(AppError::conflict(std::string(kSelectionLockBusyText)));
    // The pause never outlasts the deadline: with a step of 100 ms and 30 ms left it lasts 30 ms,
    // and one more attempt follows before the wait gives up.
    auto pause = sleep_for(std::min<SteadyClock::duration>(timing.lock_retry_step, left));
    const bool slept = co_await std::move(pause);
    if (!slept) co_return fail(AppError::conflict(std::string(kSelectionLockBusyText)));
  }
}

asio::awaitable<Result<void>> restore_pick(const SelectionServices& services, const PickContext& context,
                                           const Uuid& profile_id, std::optional<std::string> previous) {
  // The closure owns its copy of the name, so the view made from it stays valid while the store
  // call runs on the pool.
  auto body = [services, data_dir = context.data_dir, profile_id, previous = std::move(previous)] {
    const auto name = previous ? std::optional<std::string_view>(*previous) : std::nullopt;
    return storage::store_openai_selection(services.store, data_dir, profile_id, name);
  };
  auto restoring = on_blocking_pool(services.tasks, std::move(body));
  co_return co_await std::move(restoring);
}

// Errors count as "not current": has_value() turns a failed check into false, and value_or(false)
// does the same when the pool could not run it.
asio::awaitable<bool> context_still_current(const SelectionServices& services, const PickContext& context,
                                            const GroupNodeRequest& request, const core::CoreRunIdentity& run) {
  auto body = [services, data_dir = context.data_dir, request, run] {
    return require_current_context(services, data_dir, request, run).has_value();
  };
  auto checking = services.tasks.run_blocking(std::move(body));
  auto checked = co_await std::move(checking);
  co_return checked.value_or(false);
}

// The group after a direct write, when the context still holds around a read-back that is plausible
// against the entry before the write; none otherwise, failures included.
asio::awaitable<std::optional<CoreJson>> read_back_group(const SelectionServices& services,
                                                         const core::ControllerClient& client,
                                                         const PickContext& context, const GroupNodeRequest& request,
                                                         const core::CoreRunIdentity& run, const CoreJson& before) {
  auto checking_before = context_still_current(services, context, request, run);
  const bool current_before = co_await std::move(checking_before);
  if (!current_before) co_return std::nullopt;
  auto reading = core::get_proxy_group(client, request.group, services.timing.group_read_limit);
  auto read = co_await std::move(reading);
  if (!read || !is_plausible_group_readback(*read, before)) co_return std::nullopt;
  // The context can change while the controller answers, so the entry counts only if it also holds
  // afterwards.
  auto checking_after = context_still_current(services, context, request, run);
  const bool current_after = co_await std::move(checking_after);
  if (!current_after) co_return std::nullopt;
  co_return std::move(*read);
}

void inform_stability(const SelectionServices& services, const std::optional<GroupSyncOutcome>& sync_outcome) {
  if (services.stability == nullptr) return;
  services.stability->mark_state_changed();
  // No outcome means the group was written directly; the change is marked and neither a pause nor
  // a wake follows.
  if (!sync_outcome) return;
  // Only a missing eligible node pauses; every other outcome, Unconfirmed included, wakes.
  if (*sync_outcome == GroupSyncOutcome::NoEligibleNode) {
    services.stability->pause_for_manual_selection();
  } else {
    services.stability->wake();
  }
}

}  // namespace

asio::awaitable<Result<NodeSelectionResult>> select_or_clear_group_node(SelectionServices services,
                                                                        GroupNodeRequest request) {
  // Taken before the wait for the lock, so a core restarted meanwhile fails the context check
  // instead of being written to.
  const auto run = services.current_run();
  if (!run) co_return fail(context_changed_error());
  auto waiting = wait_for_selection_lock(services.mutation_guard, services.timing);
  auto lease = co_await std::move(waiting);
  // The lease lives until the coroutine ends, so it also covers the read-back and any restore of
  // the stored pick.
  if (!lease) co_return fail(std::move(lease).error());

  auto check_step = [services, request, run = *run] { return check_request(services, request, run); };
  auto checking = on_blocking_pool(services.tasks, std::move(check_step));
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(std::move(checked).error());
  const PickContext context = std::move(*checked);
  const core::ControllerClient client = CO_TRY(core::controller_client_for_selection(services.tasks, context.settings));

  auto reading = core::get_proxy_group(client, request.group, services.timing.group_read_limit);
  auto entry = co_await std::move(reading);
  if (!entry) co_return fail(std::move(entry).error());
  const OpenAiPolicy& policy = context.record.openai_policy;
  // With `benchmark_version` 1, for example, this is false, and a clear of the Selector group then
  // ends with kNoAutomaticModeText in check_against_group.
  const bool automatic = is_openai_group(request) && policy.enabled && policy.benchmark_version >= 2 &&
                         group_string_field(*entry, "type") == kSelectorType;

  // The entry is copied, not moved, because the read-back later compares against it.
  auto prepare_step = [services, context, request, run = *run, before = *entry, automatic] {
    return prepare_write(services, context, request, run, before, automatic);
  };
  auto preparing = on_blocking_pool(services.tasks, std::move(prepare_step));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(std::move(prepared).error());
  const StoredPick pick = std::move(*prepared);

  WriteState state = WriteState::Accepted;
  std::optional<CoreJson> shown;
  std::optional<GroupSyncOutcome> sync_outcome;
  if (!request.node && automatic) {
    FailoverSyncRequest sync{context.data_dir,   *run, request.profile_id, request.revision_id,
                             request.mode_revision, request.revision_id};
    auto syncing = sync_openai_group_selection(services, std::move(sync));
    auto synced = co_await std::move(syncing);
    // The clear is handed over whatever the synchronisation makes of it.
    sync_outcome = synced ? synced->outcome : GroupSyncOutcome::Unconfirmed;
    // A failed synchronisation leaves `shown` empty while `state` stays Accepted, so the cleared
    // pick is kept below.
    if (synced) shown = std::move(synced->entry);
  } else {
    auto writing = core::set_group_selection(client, request.group, request.node);
    auto written = co_await std::move(writing);
    // The stored pick goes back before the write's error is reported; if that restore fails, its
    // error is returned instead.
    if (!written) {
      if (pick.stored) {
        auto restoring = restore_pick(services, context, request.profile_id, pick.previous);
        auto restored = co_await std::move(restoring);
        if (!restored) co_return fail(std::move(restored).error());
      }
      co_return fail(std::move(written).error());
    }
    // An unconfirmed write is neither success nor failure, so what the read-back shows decides
    // about the stored pick.
    state = written->unconfirmed ? WriteState::Unknown : WriteState::Accepted;
    auto reading_back = read_back_group(services, client, context, request, *run, *entry);
    shown = co_await std::move(reading_back);
  }

  std::optional<std::string> manual_node;
  if (pick.stored) {
    // An accepted write needs no read-back. An Unknown one keeps the new pick only if the group
    // was read and matches the request; with `shown` empty the previous pick is restored.
    const bool holds_new_pick =
        state == WriteState::Accepted || (shown && group_selection_matches(*shown, request.node));
    if (holds_new_pick) {
      manual_node = request.node;
    } else {
      auto restoring = restore_pick(services, context, request.profile_id, pick.previous);
      auto restored = co_await std::move(restoring);
      if (!restored) co_return fail(AppError::runtime(std::string(kPickRestoreFailedText)));
      manual_node = pick.previous;
    }
  }
  // Reached only once the stored pick is settled; the error returns above leave the stability side
  // uninformed.
  if (is_openai_group(request)) inform_stability(services, sync_outcome);
  co_return build_node_selection_result(state, request.group, shown ? &*shown : nullptr, std::move(manual_node));
}

}  // namespace brimvale::nodes
