/*
 * Turns an OpenAI policy into a new stored revision of a profile and, when that profile is the
 * active one, into the configuration of the running core. The commit takes the configuration lock,
 * compares the generation's inputs with what is on disk, builds the new configuration from the
 * previous revision's source, and then either only stores it or applies it as a staged change.
 * Choosing the group's exit and telling the stability manager come after the commit and cannot
 * undo it. Turning a policy off takes the same path without a check. Saving cost preferences is a
 * separate pair of writes with its own put-back.
 */
#include "ai/policy_commit.h"

#include <string>
#include <utility>

#include "config/effective.h"
#include "nodes/manual_outbound.h"
#include "profiles/profile_service.h"
#include "storage/profile_documents.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"

namespace brimvale::ai {
namespace {

using storage::RevisionFile;

// What the commit writes: the previous revision's source and subscription with the new configuration.
struct BuiltRevision {
  // Also goes to the group sync as the hold-off revision once the new one is committed.
  Uuid previous_revision;
  std::string source;
  std::optional<SubscriptionMetadata> subscription;
  // The input policy with its cost preferences and manual selection replaced by the stored ones.
  OpenAiPolicy policy;
  // Its text is what the core tests, what the revision stores and what the staged change applies,
  // so all three see the same configuration.
  profiles::EffectiveConfig built;
  ValidationReport report;
};

// One conflict text serves both a changed active revision and changed costs; an outbound-mode
// mismatch returns the error of ensure_proxy_mode_revision instead.
Unexpected inputs_changed() { return fail(AppError::conflict(std::string(kInputsChangedText))); }

// Nothing the generation relied on changed: not cancelled, the same outbound-mode token, the same active
// revision, the same cost preferences.
Result<void> check_generation_inputs(const PolicyCommitServices& services, const std::filesystem::path& data_dir,
                                     const ProfileRecord& record, const PolicyGenerationCheck& check) {
  if (services.ensure_not_cancelled) TRY(services.ensure_not_cancelled());
  const AppSettings settings = TRY(services.staged.load_settings(data_dir));
  TRY(nodes::ensure_proxy_mode_revision(settings, check.mode_revision));
  if (record.active_revision_id != check.expected_revision) return inputs_changed();
  // Read from disk again rather than taken from the policy, so a cost save made while the nodes
  // were being benchmarked shows up as a different revision number.
  const CostPreferences costs = TRY(storage::load_openai_costs(services.staged.fs, data_dir, record.id));
  if (costs.revision != check.cost_revision) return inputs_changed();
  return {};
}

// Only reads and computes, so a failure here leaves the stored profile and the core as they were.
// The record must have an active revision, which the caller checks before calling.
Result<BuiltRevision> build_revision(const PolicyCommitServices& services, const std::filesystem::path& data_dir,
                                     const ProfileRecord& record, const PolicyCommitInput& input) {
  const routing::StagedChangeServices& staged = services.staged;
  BuiltRevision out;
  out.previous_revision = *record.active_revision_id;
  out.policy = input.policy;
  // The stored costs and manual selection win over those in the input policy, which may be older.
  // Both must be in place before build_effective_config, which receives the policy.
  out.policy.costs = TRY(storage::load_openai_costs(staged.fs, data_dir, record.id));
  out.policy.manual_selection = TRY(storage::load_openai_selection(staged.fs, data_dir, record.id));
  const ConfigRevision previous = TRY(staged.store.load_config_revision(data_dir, record.id, out.previous_revision));
  out.subscription = previous.subscription;
  out.source = TRY(staged.store.read_revision_file(data_dir, record.id, out.previous_revision, RevisionFile::Source));
  const AppSettings settings = TRY(staged.load_settings(data_dir));
  out.built = TRY(profiles::build_effective_config(out.source, settings, record.routing_mode, &out.policy,
                                                    staged.node_rules, profiles::user_core_home(data_dir)));
  // The report already says the core validated the configuration, though no test has run yet. It
  // may therefore be stored only after a passed test, which is why store_only tests first.
  out.report = ValidationReport{
      .valid = true, .warnings = out.built.summary.warnings, .errors = {}, .native_core_validated = true};
  return out;
}

// The profile is not active: tested, stored and made its own active revision, nothing else.
asio::awaitable<Result<void>> store_only(const PolicyCommitServices& services, const std::filesystem::path& data_dir,
                                         const ProfileRecord& record, const BuiltRevision& revision) {
  const routing::StagedChangeServices& staged = services.staged;
  auto testing = routing::run_config_test_task(staged, revision.built.text, nullptr);
  // The test comes before the first write, so a rejected configuration leaves no new revision
  // behind.
  Result<void> tested = co_await std::move(testing);
  if (!tested) co_return fail(std::move(tested).error());
  const ConfigRevision stored =
      CO_TRY(staged.store.create_config_revision(data_dir, record.id, revision.source, revision.built.text,
                                                 revision.subscription, revision.report, revision.policy));
  auto activated =
      staged.store.activate_config_revision(data_dir, record.id, stored.id, false, std::nullopt,
                                            storage::persistent_state_writer(staged.fs, staged.store.clock()));
  if (activated) co_return Result<void>{};
  // Activation may fail after part of its writes. Storing the record as it was loaded before the
  // commit makes the previous revision the active one again; the new revision stays stored but
  // unselected. If this write fails too, its error is returned instead of the activation's.
  CO_TRY(staged.store.store_profile_record(data_dir, record));
  co_return fail(std::move(activated).error());
}

// The active profile: the staged change whose commit stores and selects the new revision.
asio::awaitable<Result<Uuid>> apply_to_core(const PolicyCommitServices& services, const std::filesystem::path& data_dir,
                                            const ProfileRecord& record, const BuiltRevision& revision) {
  const routing::StagedChangeServices& staged = services.staged;
  std::optional<Uuid> committed;
  routing::StagedChange change;
  change.candidate = revision.built.text;
  // Captures by reference the arguments and locals of this coroutine. They stay alive because the
  // coroutine is suspended, not finished, while the staged change runs.
  change.commit = [&]() -> Result<void> {
    const ConfigRevision stored =
        TRY(staged.store.create_config_revision(data_dir, record.id, revision.source, revision.built.text,
                                                revision.subscription, revision.report, revision.policy));
    TRY(profiles::select_profile_revision(staged.store, data_dir, record.id, stored.id, revision.built.text));
    // Set only after the revision was both stored and selected, so a failure in either step leaves
    // it empty.
    committed = stored.id;
    return {};
  };
  auto applying = routing::apply_staged_config_change(staged, data_dir, std::move(change));
  Result<void> applied = co_await std::move(applying);
  if (!applied) co_return fail(std::move(applied).error());
  // Relies on a successful staged change having run the commit callback to its end; otherwise
  // there would be no id to return.
  co_return *committed;
}

// The failover group's exit on the run the generation began on; nothing on another run or none.
asio::awaitable<GroupSyncOutcome> synchronise_group(const PolicyCommitServices& services,
                                                    const std::filesystem::path& data_dir,
                                                    const PolicyCommitInput& input, const Uuid& new_revision,
                                                    const Uuid& previous_revision) {
  if (!input.check) co_return GroupSyncOutcome::NotApplicable;
  const PolicyGenerationCheck& check = *input.check;
  const std::optional<core::CoreRunIdentity> current = services.current_run ? services.current_run() : std::nullopt;
  // Asked after the commit, so a core that stopped or was replaced since the generation began is
  // noticed here. The benchmark results belong to the recorded run, and no exit is chosen on a
  // different one.
  if (!check.run_identity || !current || *current != *check.run_identity) co_return GroupSyncOutcome::NotApplicable;
  if (!services.sync_group) co_return GroupSyncOutcome::Unconfirmed;
  auto syncing = services.sync_group(GroupSyncRequest{
      .data_dir = data_dir,
      .profile_id = input.profile_id,
      .revision_id = new_revision,
      .run = *check.run_identity,
      .mode_revision = check.mode_revision,
      .hold_off_revision = previous_revision,
  });
  const Result<GroupSyncOutcome> synced = co_await std::move(syncing);
  co_return synced.value_or(GroupSyncOutcome::Unconfirmed);
}

}  // namespace

// Services and input are taken by value so that they live in the coroutine frame; the helper
// coroutines keep references to them and are awaited before it ends.
asio::awaitable<Result<GroupSyncOutcome>> apply_openai_failover_group(PolicyCommitServices services,
                                                                      PolicyCommitInput input) {
  // Held until the commit ends, however it ends. A stability cycle woken by the change just before
  // (a cost save, the generation's own end) may hold the lock for a moment: that is waited out.
  auto acquiring = services.mutation_guard.acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  const routing::StagedChangeServices& staged = services.staged;
  const std::filesystem::path data_dir = CO_TRY(staged.data_folder());
  const AppSettings settings = CO_TRY(staged.load_settings(data_dir));
  // Applies to every commit, also the one that turns a policy off.
  CO_TRY(nodes::ensure_ai_proxy_mode(settings));
  const ProfileRecord record = CO_TRY(staged.store.load_profile_record(data_dir, input.profile_id));
  if (!record.active_revision_id) co_return fail(AppError::not_found(std::string(kProfileWithoutRevisionText)));
  // Runs under the lease, on the record loaded just above. Without a check the policy is committed
  // on whatever revision is active now.
  if (input.check) CO_TRY(check_generation_inputs(services, data_dir, record, *input.check));
  const BuiltRevision revision = CO_TRY(build_revision(services, data_dir, record, input));

  const PersistentAppState state = CO_TRY(storage::load_persistent_state(staged.fs, data_dir));
  // Only the active profile's configuration may reach the core. For another profile the commit
  // ends here, with no exit choice and no notice to the stability manager.
  if (state.active_profile_id != record.id) {
    auto storing = store_only(services, data_dir, record, revision);
    Result<void> stored = co_await std::move(storing);
    if (!stored) co_return fail(std::move(stored).error());
    co_return GroupSyncOutcome::NotApplicable;
  }
  auto applying = apply_to_core(services, data_dir, record, revision);
  const Result<Uuid> committed = co_await std::move(applying);
  if (!committed) co_return fail(committed.error());
  auto syncing = synchronise_group(services, data_dir, input, *committed, revision.previous_revision);
  const GroupSyncOutcome outcome = co_await std::move(syncing);
  // Called whatever the sync answered, Unconfirmed included, because the active profile has a new
  // revision either way. The lease is still held at this point.
  if (services.sync_stability) services.sync_stability();
  co_return outcome;
}

asio::awaitable<Result<OpenAiPolicy>> disable_openai_policy(PolicyCommitServices services, Uuid profile_id) {
  const std::filesystem::path data_dir = CO_TRY(services.staged.data_folder());
  const ProfileRecord record = CO_TRY(services.staged.store.load_profile_record(data_dir, profile_id));
  OpenAiPolicy policy = record.openai_policy;
  policy.enabled = false;
  policy.auto_maintain = false;
  auto applying = apply_openai_failover_group(std::move(services),
                                              PolicyCommitInput{.profile_id = profile_id, .policy = policy, .check = {}});
  // Without a check the group sync always answers NotApplicable, so the outcome carries no news
  // and only a failure is passed on.
  const Result<GroupSyncOutcome> applied = co_await std::move(applying);
  if (!applied) co_return fail(applied.error());
  co_return policy;
}

// Takes no lock itself, so a caller that must not interleave with a policy commit has to hold the
// configuration lock around it.
Result<void> save_openai_costs_with_active_config(const storage::ProfileStore& store,
                                                  const std::filesystem::path& data_dir, const CostCommit& commit) {
  Result<void> written = storage::store_openai_costs(store, data_dir, commit.profile_id, commit.costs);
  // Skipped when the costs could not be written, so the active configuration never gets ahead of
  // them.
  if (written) written = store.store_active_config(data_dir, commit.active_config);
  if (written) return {};
  // Both files are put back even if only the first write was tried, so nothing depends on how far
  // a failed write got.
  TRY(storage::store_openai_costs(store, data_dir, commit.profile_id, commit.previous_costs));
  TRY(store.store_active_config(data_dir, commit.previous_active_config));
  return written;
}

}  // namespace brimvale::ai
