/*
 * Turns a profile's source into an effective config and either applies it to the running setup or
 * only stores it. Applying goes through routing::apply_staged_config_change, which receives the
 * candidate text, a re-check and a commit; the commit is the step that selects the revision in the
 * store. Storing only runs the config test, creates the revision and activates it within the
 * profile. apply_profile_revision takes the mutation lease itself before it starts, while
 * store_and_apply_revision takes none. The coroutines keep the values that their commits refer to
 * in their own frames.
 */
#include "profiles/profile_apply.h"

#include <utility>

#include "config/effective.h"
#include "config/stored_source.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"

namespace brimvale::profiles {
namespace {

using storage::RevisionFile;

// Needs a config that was built successfully, so there are no errors to list and only the build's
// warnings carry over. store_revision_only makes this report after the config test has passed, as
// native_core_validated claims.
ValidationReport validation_report(const EffectiveConfig& built) {
  return ValidationReport{.valid = true, .warnings = built.summary.warnings, .errors = {}, .native_core_validated = true};
}

// The staged change of a profile: no operation id, the profile's own re-check, the caller's commit.
routing::StagedChange profile_change(const routing::StagedChangeServices& services,
                                     const std::filesystem::path& data_dir, std::string candidate,
                                     routing::StagedChangeTask* task, std::function<Result<void>()> commit) {
  routing::StagedChange change;
  change.candidate = std::move(candidate);
  change.task = task;
  // `services` is held by reference and must outlive the change, while the folder is copied. The
  // fingerprint arrives with the context when the re-check runs, so it need not be known here.
  change.recheck = [&services, data_dir](const routing::RoutingContext& context) {
    return recheck_active_config_unchanged(services, data_dir, context.fingerprint);
  };
  change.commit = std::move(commit);
  return change;
}

// The store-only road: tested, written and made the profile's own active revision, nothing else.
asio::awaitable<Result<ConfigRevision>> store_revision_only(const routing::StagedChangeServices& services,
                                                            const std::filesystem::path& data_dir,
                                                            const ProfileRecord& record, std::string_view source,
                                                            const EffectiveConfig& built,
                                                            std::optional<SubscriptionMetadata> subscription,
                                                            routing::StagedChangeTask* task) {
  auto testing = routing::run_config_test_task(services, built.text, task);
  Result<void> tested = co_await std::move(testing);
  if (!tested) co_return fail(std::move(tested).error());
  // Entered only after the test has passed and before the first write, so a refusal here leaves
  // the store as it was. Without a task there is no phase to report.
  if (task != nullptr) CO_TRY(task->enter_save_phase());

  const storage::ProfileStore& store = services.store;
  const ConfigRevision revision =
      CO_TRY(store.create_config_revision(data_dir, record.id, source, built.text, std::move(subscription),
                                          validation_report(built), record.openai_policy));
  auto activated = store.activate_config_revision(data_dir, record.id, revision.id, false, std::nullopt,
                                                  storage::persistent_state_writer(store.file_system(), store.clock()));
  if (activated) co_return revision;
  // The revision's folder stays; the record goes back to what it named before.
  CO_TRY(store.store_profile_record(data_dir, record));
  // The caller gets the activation's error, unless putting the record back fails as well: CO_TRY
  // then returns that error instead.
  co_return fail(std::move(activated).error());
}

}  // namespace

Result<void> recheck_active_config_unchanged(const routing::StagedChangeServices& services,
                                             const std::filesystem::path& data_dir, std::string_view baseline) {
  return routing::ensure_active_config_unchanged(services, data_dir, baseline);
}

// The revision is already in the store, so selecting it is all there is to commit; the value that
// the selection returns is dropped.
Result<void> commit_existing_revision(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                      const Uuid& profile_id, const Uuid& revision_id, std::string_view effective) {
  TRY(select_profile_revision(store, data_dir, profile_id, revision_id, effective));
  return {};
}

// Creation comes first because the selection needs the new revision's id. When the selection fails
// its error is returned, with the revision already created. The policy recorded with the revision
// is the profile's current one.
Result<ConfigRevision> commit_new_revision(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                           const Uuid& profile_id, std::string_view source, std::string_view effective,
                                           std::optional<SubscriptionMetadata> subscription,
                                           ValidationReport validation, const ProfileRecord& record) {
  ConfigRevision revision = TRY(store.create_config_revision(data_dir, profile_id, source, effective,
                                                             std::move(subscription), std::move(validation),
                                                             record.openai_policy));
  TRY(select_profile_revision(store, data_dir, profile_id, revision.id, effective));
  return revision;
}

// Rebuilds the effective config from the stored source instead of reusing the stored effective
// text, so today's settings, routing mode and node rules count. The load, notice and build steps
// all come before the staged change, and a failure in one of them ends the call without reaching
// the commit.
asio::awaitable<Result<void>> apply_existing_revision(routing::StagedChangeServices services, Uuid profile_id,
                                                      Uuid revision_id, routing::StagedChangeTask* task) {
  const std::filesystem::path data_dir = CO_TRY(services.data_folder());
  const ProfileRecord record = CO_TRY(services.store.load_profile_record(data_dir, profile_id));
  const ConfigRevision revision = CO_TRY(services.store.load_config_revision(data_dir, profile_id, revision_id));
  const std::string source =
      CO_TRY(services.store.read_revision_file(data_dir, profile_id, revision_id, RevisionFile::Source));
  const AppSettings settings = CO_TRY(services.load_settings(data_dir));
  CO_TRY(legacy_fixed_outbound_notice(settings));
  // The policy comes from the revision, not from the profile record, so an older revision keeps
  // the policy it was stored with. The routing mode does come from the record.
  EffectiveConfig built = CO_TRY(naming_stored_source(
      data_dir, profile_id, revision_id,
      build_effective_config(source, settings, record.routing_mode, &revision.openai_policy, services.node_rules,
                             user_core_home(data_dir))));

  // A copy is needed because built.text is moved into the candidate below, while the commit still
  // has to read the same text later.
  const std::string effective = built.text;
  // The references point at parameters and locals of this coroutine, which stay alive while it is
  // suspended in the co_await below.
  auto commit = [&services, &data_dir, &profile_id, &revision_id, &effective] {
    return commit_existing_revision(services.store, data_dir, profile_id, revision_id, effective);
  };
  auto applying = routing::apply_staged_config_change(
      services, data_dir, profile_change(services, data_dir, std::move(built.text), task, commit));
  co_return co_await std::move(applying);
}

asio::awaitable<Result<StoredRevision>> store_and_apply_revision(routing::StagedChangeServices services,
                                                                 std::filesystem::path data_dir, ProfileRecord profile,
                                                                 std::string source,
                                                                 std::optional<SubscriptionMetadata> subscription,
                                                                 std::optional<bool> activate,
                                                                 routing::StagedChangeTask* task) {
  // Only the id of the `profile` passed in is used; the record is read again, so routing mode and
  // policy are those now in the store.
  const ProfileRecord record = CO_TRY(services.store.load_profile_record(data_dir, profile.id));
  const PersistentAppState state = CO_TRY(storage::load_persistent_state(services.fs, data_dir));
  // An explicit `activate` decides. Without one, the revision is applied only if its profile is
  // the active one: with A active, a new revision of B is just stored.
  const bool applying = activate.value_or(state.active_profile_id == record.id);
  AppSettings settings = CO_TRY(services.load_settings(data_dir));
  if (applying) {
    CO_TRY(legacy_fixed_outbound_notice(settings));
  } else {
    // Storing touches nothing the legacy outbound is about; the stored settings keep it.
    settings.manual_outbound.reset();
  }
  const EffectiveConfig built =
      CO_TRY(build_effective_config(source, settings, record.routing_mode, &record.openai_policy, services.node_rules,
                                user_core_home(data_dir)));

  // Filled by the commit on one road and from the result on the other, so both can share the
  // ending below.
  std::optional<ConfigRevision> stored;
  if (applying) {
    // The commit runs inside the staged change and can return only success or an error, so the new
    // revision leaves through `stored`. The return type is spelled out because `return {}` gives
    // the compiler nothing to deduce it from.
    auto commit = [&]() -> Result<void> {
      stored = TRY(commit_new_revision(services.store, data_dir, record.id, source, built.text, subscription,
                                       validation_report(built), record));
      return {};
    };
    // built.text is copied into the candidate, not moved, since the commit and the final summary
    // still use `built`.
    auto changing =
        routing::apply_staged_config_change(services, data_dir, profile_change(services, data_dir, built.text, task, commit));
    Result<void> changed = co_await std::move(changing);
    if (!changed) co_return fail(std::move(changed).error());
  } else {
    auto storing = store_revision_only(services, data_dir, record, source, built, std::move(subscription), task);
    Result<ConfigRevision> only_stored = co_await std::move(storing);
    if (!only_stored) co_return fail(std::move(only_stored).error());
    stored = std::move(*only_stored);
  }

  // Catches a staged change that reports success without having run the commit, which would leave
  // nothing to dereference below.
  if (!stored) co_return fail(AppError::runtime(std::string(kNoRevisionStoredText)));
  // The earlier `record` predates the commit or activation, so the profile is read again to return
  // what the store now holds.
  const ProfileRecord after = CO_TRY(services.store.load_profile_record(data_dir, record.id));
  co_return StoredRevision{public_profile_from_record(after), std::move(*stored), built.summary};
}

asio::awaitable<Result<ProfileDetails>> apply_profile_revision(ProfileApplyServices services, Uuid profile_id,
                                                               std::optional<Uuid> revision_id) {
  // Held until the details are read, on every path. An activation right after a start or a switch meets
  // the background step it woke holding the lock for a moment: that brief hold is waited out.
  auto acquiring = services.mutation_guard.acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  // The lease lives in this coroutine's frame, so it covers the awaited apply and is given up on
  // early returns too.
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  const std::filesystem::path data_dir = CO_TRY(services.staged.data_folder());
  const ProfileRecord record = CO_TRY(services.staged.store.load_profile_record(data_dir, profile_id));
  // Without a requested revision the profile's active one is applied again, which rebuilds it with
  // the current settings. A profile that has neither ends in "not found".
  const std::optional<Uuid> chosen = revision_id ? revision_id : record.active_revision_id;
  if (!chosen) co_return fail(AppError::not_found(std::string(kNoRevisionToActivateText)));

  // No task is passed, so this road has none to report its phases to.
  auto applying = apply_existing_revision(services.staged, profile_id, *chosen, nullptr);
  Result<void> applied = co_await std::move(applying);
  if (!applied) co_return fail(std::move(applied).error());
  co_return load_profile_details(services.profiles, profile_id);
}

}  // namespace brimvale::profiles
