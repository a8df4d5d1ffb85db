/*
 * Keeps the state of the stability check and runs its cycles in a loop until a stop is requested.
 * The loop waits for a notice or a deadline, holds until the earliest allowed time, runs one cycle
 * and plans the next from its outcome. The methods of StabilityManager read or change the shared
 * StabilityState under one lock, and some also wake the loop. Where the lock cannot be had,
 * changes are dropped and queries fall back to a fixed answer. No lock taken here is held across a
 * co_await.
 */
#include "ai/openai_stability.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "ai/stability_cycle.h"
#include "nodes/manual_outbound.h"
#include "storage/app_log.h"
#include "storage/settings_store.h"

namespace brimvale::ai {
namespace {

using namespace asio::experimental::awaitable_operators;

bool policy_qualifies(const ProfileRecord& record) {
  const OpenAiPolicy& policy = record.openai_policy;
  return record.routing_mode == RoutingMode::Rule && policy.enabled && policy.benchmark_version >= 2;
}

// The profile the scope refresh sees: none when settings or record cannot be read, or the outbound
// mode is not AI routing.
std::optional<ProfileRecord> qualifying_profile(const StabilityServices& services, const std::filesystem::path& data_dir,
                                                const PersistentAppState& persistent) {
  const auto settings = services.load_settings(data_dir);
  if (!settings || !nodes::ensure_ai_proxy_mode(*settings)) return std::nullopt;
  if (!persistent.active_profile_id) return std::nullopt;
  auto record = services.store.load_profile_record(data_dir, *persistent.active_profile_id);
  if (!record) return std::nullopt;
  return std::move(*record);
}

asio::awaitable<void> sleep_until(SteadyTime instant) {
  const auto now = std::chrono::steady_clock::now();
  if (instant <= now) co_return;
  auto sleeping = sleep_for(instant - now);
  (void)co_await std::move(sleeping);
}

asio::awaitable<void> run_loop(StabilityManager& manager, const StabilityServices& services) {
  // Both start at now, so the first cycle runs without waiting.
  SteadyTime next_earliest = std::chrono::steady_clock::now();
  SteadyTime wake_deadline = next_earliest;
  while (true) {
    if (manager.stop_requested()) co_return;
    auto waiting = manager.wait_for_notice(wake_deadline);
    (void)co_await std::move(waiting);
    // A notice ends the first wait early but not this one, so frequent wakes cannot run cycles
    // closer together than the plan allows. A notice that arrives during the hold stays in the
    // channel and cuts the next wait short.
    auto holding = sleep_until(next_earliest);
    co_await std::move(holding);
    // Asked again because a stop can be requested during either wait.
    if (manager.stop_requested()) co_return;
    const SteadyTime cycle_started = std::chrono::steady_clock::now();
    auto cycling = run_reported_cycle(manager, services);
    const bool exit_watch = co_await std::move(cycling);
    const CyclePlan plan = plan_next_cycle(std::chrono::steady_clock::now(), cycle_started, exit_watch, services.cadence);
    next_earliest = plan.next_earliest;
    wake_deadline = plan.wake_deadline;
  }
}

}  // namespace

asio::awaitable<bool> run_reported_cycle(StabilityManager& manager, const StabilityServices& services) {
  auto cycling = run_stability_cycle(manager, services);
  const Result<void> outcome = co_await std::move(cycling);
  if (!outcome) {
    // The error's own text stays out of the log: the warning says what the user needs to know.
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::NodeStability,
                            std::string(kCycleFailedLogLine));
    if (auto state = manager.state().lock()) {
      (*state)->status.running = false;
      (*state)->status.message = std::string(kCycleFailedStatusText);
    }
  }
  // The block above has released its lock by now. A failed cycle still answers with the exit_watch
  // that the state holds; without the lock the answer is false, which puts the loop on the slow
  // cadence.
  auto state = manager.state().lock();
  co_return state && (*state)->exit_watch;
}

StabilityManager::StabilityManager(asio::any_io_executor executor, const Clock& clock)
    : clock_(clock), notice_(std::move(executor), 1) {}

std::uint64_t StabilityManager::now_unix() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

StabilityStatus StabilityManager::status_snapshot() const {
  auto state = state_.lock();
  if (!state) return StabilityStatus{};
  StabilityState& held = **state;
  StabilityStatus status = held.status;
  const std::uint64_t now = now_unix();
  // sync_with_profile can move the status to a new profile or revision while the records still
  // belong to the old one; until both agree, the exit and the node list are left out.
  if (held.records_profile_id != status.profile_id || held.records_revision_id != status.revision_id ||
      !status.enabled) {
    status.current = std::nullopt;
    status.nodes.clear();
    return status;
  }
  status.current = held.current_exit;
  status.nodes.clear();
  // Prunes the shared records themselves, not a copy, although the method is const.
  for (auto& [name, health] : held.node_health) prune_node_samples(health, now);
  if (held.ranking.empty()) {
    for (const auto& [name, health] : held.node_health)
      status.nodes.push_back(build_node_rank_view(name, health, now, nullptr));
    return status;
  }
  std::uint64_t verified = 0;
  for (const RankedCandidate& entry : held.ranking) {
    const auto found = held.node_health.find(entry.name);
    const NodeHealth health = found == held.node_health.end() ? NodeHealth{} : found->second;
    StabilityNodeRank view = build_node_rank_view(entry.name, health, now, &entry);
    // Ranks count verified nodes alone: for A passing, B failing and C passing, A gets 1, C gets 2
    // and B takes no number.
    if (view.probe_ok) view.rank = ++verified;
    status.nodes.push_back(std::move(view));
  }
  return status;
}

// No record is no objection: a node or scope without records is allowed. A lock that cannot be had
// refuses.
bool StabilityManager::allows_node(const Uuid& profile_id, const Uuid& revision_id, std::string_view node) const {
  auto state = state_.lock();
  if (!state) return false;
  const StabilityState& held = **state;
  if (held.records_profile_id != profile_id || held.records_revision_id != revision_id) return true;
  const auto found = held.node_health.find(node);
  if (found == held.node_health.end()) return true;
  return node_health_allows(found->second, now_unix());
}

void StabilityManager::set_selection_target(const Uuid& profile_id, const Uuid& revision_id,
                                            const std::optional<core::CoreRunIdentity>& run) {
  auto state = state_.lock();
  if (!state) return;
  (*state)->selection_scope = SelectionScope{profile_id, revision_id, run};
  (*state)->manual_pause = false;
  (*state)->change_count += 1;
}

void StabilityManager::mark_state_changed() {
  auto state = state_.lock();
  if (!state) return;
  (*state)->change_count += 1;
  (*state)->status.running = false;
}

void StabilityManager::pause_for_manual_selection() {
  if (auto state = state_.lock()) {
    (*state)->manual_pause = true;
    (*state)->last_full_check = std::nullopt;
  }
  wake();
}

// The channel holds one notice, so the send fails while one is pending. That loses nothing, since
// a single notice wakes the loop for all of them.
void StabilityManager::wake() { notice_.try_send(std::error_code{}, true); }

asio::awaitable<bool> StabilityManager::wait_for_notice(SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto receiving = notice_.async_receive(asio::use_awaitable);
  auto waiting = timer.async_wait(asio::use_awaitable);
  // The loser is cancelled, so a wait that ended at its deadline leaves no receiver behind to
  // swallow a later notice.
  auto outcome = co_await (std::move(receiving) || std::move(waiting));
  co_return outcome.index() == 0;
}

void StabilityManager::sync_with_profile(const StabilityServices& services) {
  const auto data_dir = services.data_folder();
  if (!data_dir) return;
  const auto persistent = storage::load_persistent_state(services.fs, *data_dir);
  if (!persistent) return;
  // All reading is done before the lock is taken, so no other user of the state waits on the disk.
  // An unreadable record counts as no profile and disables the check.
  const std::optional<ProfileRecord> record = qualifying_profile(services, *data_dir, *persistent);
  auto state = state_.lock();
  if (!state) return;
  StabilityStatus& status = (*state)->status;
  (*state)->change_count += 1;
  status.running = false;
  status.profile_id = persistent->active_profile_id;
  status.revision_id = record ? record->active_revision_id : std::nullopt;
  status.enabled = record && policy_qualifies(*record);
  status.eligible = status.enabled && !record->openai_policy.selected_nodes.empty();
  status.message = std::string(kPolicyAppliedText);
  if (status.enabled) {
    wake();
    return;
  }
  (*state)->verified_run = std::nullopt;
  (*state)->exit_watch = false;
  (*state)->manual_pause = false;
}

void prune_stability_node_records(StabilityState& state, const std::optional<Uuid>& profile_id,
                                  const std::optional<Uuid>& revision_id,
                                  std::optional<NodeFingerprints> fingerprints) {
  if (state.records_profile_id == profile_id && state.records_revision_id == revision_id) return;
  if (state.records_profile_id != profile_id) {
    state.node_health.clear();
    state.verified_run = std::nullopt;
    state.manual_pause = false;
    state.status.last_switch = std::nullopt;
    state.current_exit = std::nullopt;
  } else {
    // Within one profile, records survive a new revision by name: with records for A and B and
    // fingerprints for A and C, A stays. Without fingerprints nothing stays. Copied because the
    // argument is moved into the state at the end.
    const NodeFingerprints kept = fingerprints.value_or(NodeFingerprints{});
    std::erase_if(state.node_health, [&](const auto& record) { return !kept.contains(record.first); });
    if (state.current_exit && *state.current_exit != kRejectExit && !state.node_health.contains(*state.current_exit))
      state.current_exit = std::nullopt;
  }
  state.ranking.clear();
  state.cost_cache = std::nullopt;
  state.last_full_check = std::nullopt;
  state.last_escalation = std::nullopt;
  state.status.last_check = std::nullopt;
  state.status.common_failure = false;
  state.change_count += 1;
  // Written last, since the comparisons above need the old scope.
  state.records_profile_id = profile_id;
  state.records_revision_id = revision_id;
  state.fingerprints = std::move(fingerprints).value_or(NodeFingerprints{});
}

CyclePlan plan_next_cycle(SteadyTime now, SteadyTime cycle_started, bool exit_watch, const CycleCadence& cadence) {
  if (!exit_watch) return CyclePlan{now + cadence.slow_earliest, now + cadence.slow_deadline};
  const SteadyTime earliest = now + cadence.watched_earliest;
  // The deadline counts from the cycle's start, so a long cycle does not stretch the period. With
  // an earliest of 2 s and a period of 10 s, a 3 s cycle gives 5 and 10 s after the start; a 15 s
  // cycle gives 17 s for both, as max keeps the deadline from falling before the earliest.
  return CyclePlan{earliest, std::max(earliest, cycle_started + cadence.watched_period)};
}

void spawn_stability_loop(StabilityManager& manager, const StabilityServices& services) {
  // The loop keeps references to both arguments, so they must outlive the task.
  services.tasks.spawn(run_loop(manager, services));
}

}  // namespace brimvale::ai
