/*
 * Moves the core's OpenAI group to the first node of a profile's policy that may be used now,
 * unless a manual pick is stored. The stored inputs are read on the blocking pool; then the group
 * is read from the core, a candidate is chosen in policy order, written if the group does not show
 * it already, and read back. Checks that the request is still current stand around the exchanges
 * with the core, and a failed one ends the sync. Selected is answered only when the group entry
 * names the candidate in `now`.
 */
#include "nodes/openai_failover.h"

#include <algorithm>
#include <utility>

#include "nodes/node_metadata.h"
#include "nodes/node_selection.h"
#include "nodes/openai_manual_pick.h"
#include "storage/profile_documents.h"

namespace brimvale::nodes {
namespace {

using Outcome = GroupSyncOutcome;

// What the synchronisation reads before it asks the core.
struct SyncInputs {
  ProfileRecord record;
  std::optional<std::string> manual_pick;
  // The settings and costs stay at their defaults when the profile does not apply or a pick is
  // stored, so those two cases must be ruled out before they are used.
  AppSettings settings;
  ResolvedNodeCosts costs;
};

GroupSyncResult outcome_only(Outcome outcome) { return GroupSyncResult{outcome, std::nullopt}; }

GroupSyncResult with_entry(Outcome outcome, CoreJson entry) { return GroupSyncResult{outcome, std::move(entry)}; }

bool applies_to(const ProfileRecord& record) {
  return record.routing_mode == RoutingMode::Rule && record.openai_policy.enabled &&
         record.openai_policy.benchmark_version >= 2;
}

// Steps up to the stored pick; the settings and the cost map only when no pick is stored.
Result<SyncInputs> read_sync_inputs(const SelectionServices& services, const FailoverSyncRequest& request) {
  SyncInputs inputs;
  inputs.record = TRY(services.store.load_profile_record(request.data_dir, request.profile_id));
  // Returning here keeps a sync with nothing to do from failing on a pick, settings or costs it
  // does not need.
  if (!applies_to(inputs.record)) return inputs;
  inputs.manual_pick = TRY(storage::load_openai_selection(services.fs, request.data_dir, request.profile_id));
  if (inputs.manual_pick) return inputs;
  inputs.settings = TRY(services.load_settings(request.data_dir));
  const CostPreferences preferences = TRY(storage::load_openai_costs(services.fs, request.data_dir, request.profile_id));
  const std::string source = TRY(services.store.read_revision_file(request.data_dir, request.profile_id,
                                                                   request.revision_id, storage::RevisionFile::Source));
  inputs.costs = TRY(resolve_node_costs(services, preferences, source));
  return inputs;
}

// Guards the candidate search: an entry that is not a selector with a readable `now` and an array
// in `all` makes the sync answer unconfirmed before any write.
bool has_selector_shape(const CoreJson& entry) {
  const auto type = group_string_field(entry, "type");
  if (!type || *type != kSelectorType || !group_string_field(entry, "now")) return false;
  const auto all = entry.find("all");
  return all != entry.end() && all->is_array();
}

// The check, on the blocking pool.
asio::awaitable<bool> still_current(const SelectionServices& services, const FailoverSyncRequest& request,
                                    std::uint16_t port, std::string secret) {
  // Captures copies, since the body runs on a pool thread while `services` and `request` are
  // references here.
  auto body = [services, request, port, secret = std::move(secret)] {
    return is_openai_manual_pick_current(services, request, port, secret);
  };
  auto checking = services.tasks.run_blocking(std::move(body));
  auto checked = co_await std::move(checking);
  // A check that could not be run counts as not current, so the sync stops instead of going on
  // without an answer.
  co_return checked.value_or(false);
}

}  // namespace

std::string_view group_sync_outcome_word(GroupSyncOutcome outcome) {
  switch (outcome) {
    case Outcome::Selected: return "selected";
    case Outcome::ManualPickKept: return "manual_pick_kept";
    case Outcome::NotApplicable: return "not_applicable";
    case Outcome::NoEligibleNode: return "no_eligible_node";
    case Outcome::Unconfirmed: return "unconfirmed";
  }
  // Reached only by a value outside the enumerators.
  return "unconfirmed";
}

bool is_openai_manual_pick_current(const SelectionServices& services, const FailoverSyncRequest& request,
                                   std::uint16_t controller_port, std::string_view controller_secret) {
  const profiles::OpenAiPickContext expected{.profile_id = request.profile_id,
                                             .revision_id = request.revision_id,
                                             .run = request.run,
                                             .proxy_mode_revision = request.mode_revision,
                                             .controller_port = controller_port,
                                             .controller_secret = std::string(controller_secret)};
  // Hands over a loader instead of the settings already read, so the check can load them anew. It
  // captures by reference and is valid only during this call.
  const profiles::AppSettingsLoader load_settings = [&] { return services.load_settings(request.data_dir); };
  return profiles::is_openai_manual_pick_current(services.fs, request.data_dir, services.current_run, load_settings,
                                                 expected);
}

// Policy order decides, not price: with nodes A, B and C, where A is over the budget and B is held
// off by the stability control, C is returned if the group has it as a member, and nothing
// otherwise. A null `stability` leaves out the hold-off test.
std::optional<std::string> first_eligible_failover_candidate(const OpenAiPolicy& policy, const ResolvedNodeCosts& costs,
                                                             const StabilityControl* stability, const Uuid& profile_id,
                                                             const Uuid& hold_off_revision, const CoreJson& group) {
  for (const OpenAiNodeScore& node : policy.selected_nodes) {
    const std::string& name = node.name;
    if (!is_supported_region_node(name) || !node_within_cost_budget(costs, name)) continue;
    if (stability != nullptr && !stability->allows_node(profile_id, hold_off_revision, name)) continue;
    if (name == kRejectMember) continue;
    // The group is written with the member's own name: a node written with spaces around its name is
    // kept by the policy without them.
    auto member = member_named(group, name);
    if (!member || !ensure_group_member(group, *member)) continue;
    // The group's spelling is returned because the write and the comparisons with `now` use it.
    return member;
  }
  return std::nullopt;
}

// Services and request are taken by value, so they live in the coroutine frame across the
// suspensions; the checks refer to these copies.
asio::awaitable<Result<GroupSyncResult>> sync_openai_group_selection(SelectionServices services,
                                                                     FailoverSyncRequest request) {
  auto read_step = [services, request] { return read_sync_inputs(services, request); };
  auto reading = on_blocking_pool(services.tasks, std::move(read_step));
  auto read = co_await std::move(reading);
  if (!read) co_return fail(std::move(read).error());
  const SyncInputs inputs = std::move(*read);
  if (!applies_to(inputs.record)) co_return outcome_only(Outcome::NotApplicable);
  if (inputs.manual_pick) co_return outcome_only(Outcome::ManualPickKept);

  const std::uint16_t port = inputs.settings.controller_port;
  const std::string& secret = inputs.settings.controller_secret;
  const core::ControllerClient client = CO_TRY(core::controller_client_for_selection(services.tasks, inputs.settings));
  const std::string group_name(kOpenAiGroupName);
  const auto limit = services.timing.group_read_limit;

  auto check_before_read = still_current(services, request, port, secret);
  const bool check_before_read_ok = co_await std::move(check_before_read);
  // Nothing has been asked of the core yet, so a stale request is not applicable; after an
  // exchange the same finding means unconfirmed.
  if (!check_before_read_ok) co_return outcome_only(Outcome::NotApplicable);
  auto first_read = core::get_proxy_group(client, group_name, limit);
  auto entry = co_await std::move(first_read);
  if (!entry) co_return fail(std::move(entry).error());
  auto check_after_read = still_current(services, request, port, secret);
  const bool check_after_read_ok = co_await std::move(check_after_read);
  if (!check_after_read_ok) co_return outcome_only(Outcome::Unconfirmed);
  if (!has_selector_shape(*entry)) co_return outcome_only(Outcome::Unconfirmed);

  const auto candidate = first_eligible_failover_candidate(inputs.record.openai_policy, inputs.costs, services.stability,
                                                           request.profile_id, request.hold_off_revision, *entry);
  // The group keeps its present member, and its entry goes back to the caller.
  if (!candidate) co_return with_entry(Outcome::NoEligibleNode, std::move(*entry));

  std::optional<CoreJson> confirmed;
  // No write or further check is needed: the entry passed the check after its read, and the
  // coroutine has not been suspended since.
  if (group_string_field(*entry, "now") == *candidate) {
    confirmed = std::move(*entry);
  } else {
    auto check_before_write = still_current(services, request, port, secret);
    const bool check_before_write_ok = co_await std::move(check_before_write);
    if (!check_before_write_ok) co_return outcome_only(Outcome::NotApplicable);
    // The write's answer decides nothing: the read-back shows what the core made of it.
    auto writing = with_timeout(core::set_group_selection(client, group_name, *candidate), services.timing.group_write_limit);
    const auto written = co_await std::move(writing);
    (void)written;
    auto check_after_write = still_current(services, request, port, secret);
    const bool check_after_write_ok = co_await std::move(check_after_write);
    if (!check_after_write_ok) co_return outcome_only(Outcome::Unconfirmed);
    auto second_read = core::get_proxy_group(client, group_name, limit);
    auto read_back = co_await std::move(second_read);
    // An error here does not mean that the group is unchanged: the write may have taken effect.
    if (!read_back) co_return fail(std::move(read_back).error());
    auto check_after_read_back = still_current(services, request, port, secret);
    const bool check_after_read_back_ok = co_await std::move(check_after_read_back);
    if (!check_after_read_back_ok) co_return outcome_only(Outcome::Unconfirmed);
    if (!is_plausible_group_readback(*read_back, *entry)) co_return outcome_only(Outcome::Unconfirmed);
    // The candidate must be the current member and still be listed in the group. If not, the entry
    // is returned all the same, so the caller sees what the core reports.
    if (group_string_field(*read_back, "now") != *candidate || !ensure_group_member(*read_back, *candidate)) {
      co_return with_entry(Outcome::Unconfirmed, std::move(*read_back));
    }
    confirmed = std::move(*read_back);
  }
  // Also reached when the group already had the candidate. The target is set under `revision_id`
  // and the run, while the candidate search asked the stability control with `hold_off_revision`.
  if (services.stability != nullptr) {
    services.stability->set_selection_target(request.profile_id, request.revision_id, request.run);
  }
  co_return with_entry(Outcome::Selected, std::move(*confirmed));
}

}  // namespace brimvale::nodes
