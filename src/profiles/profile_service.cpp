/*
 * Commits the choice of a profile's active revision and assembles the answers built from the
 * stored documents. A selection reads a snapshot, lets the store activate the revision and, when
 * that fails, writes the snapshot back. The other functions load what they need in turn and mostly
 * stop at the first failure through TRY, while the list entries and the import result tolerate
 * some of them. Both effective-configuration builders end in build_effective_config, but differ in
 * where settings and policy come from. No state is kept in memory between calls, so the order of
 * reads and writes on disk is what matters.
 */
#include "profiles/profile_service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "config/config_inspection.h"
#include "config/stored_source.h"
#include "storage/data_folder.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"

namespace brimvale::profiles {
namespace {

using storage::RevisionFile;

// The three files a selection changes, as they were before it.
struct SelectionSnapshot {
  ProfileRecord record;
  PersistentAppState state;
  // No value stands for an active.yaml that did not exist; writing that back removes the file
  // instead of leaving an empty one.
  std::optional<std::string> active_config;
};

// Reads all three documents before the selection writes anything. A read that fails ends
// select_profile_revision with nothing changed, so an activation does not start without a complete
// way back.
Result<SelectionSnapshot> take_selection_snapshot(const storage::ProfileStore& store,
                                                  const std::filesystem::path& data_dir, const Uuid& profile_id) {
  SelectionSnapshot snapshot;
  snapshot.record = TRY(store.load_profile_record(data_dir, profile_id));
  snapshot.state = TRY(storage::load_persistent_state(store.file_system(), data_dir));
  snapshot.active_config = TRY(store.read_active_config(data_dir));
  return snapshot;
}

// Puts every file back, each tried whatever became of the others; the texts of the failed ones.
std::vector<std::string> restore_selection(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                           const SelectionSnapshot& snapshot) {
  std::vector<std::string> failures;
  const auto note = [&failures](const Result<void>& restored) {
    if (!restored) failures.push_back(restored.error().text);
  };
  note(store.store_profile_record(data_dir, snapshot.record));
  note(storage::store_persistent_state(store.file_system(), data_dir, snapshot.state));
  note(store.store_active_config(data_dir, snapshot.active_config));
  return failures;
}

// Gives the inspection's plain text the Config kind, so that callers can pass it on with TRY like
// a storage failure.
Result<ConfigSummary> summary_or_config_error(std::expected<ConfigSummary, std::string> summary) {
  if (!summary) return fail(AppError::config(std::move(summary).error()));
  return std::move(*summary);
}

bool is_remote_subscription(const ProfileRecord& record) {
  return std::holds_alternative<ProfileSource::RemoteSubscription>(record.source.kind);
}

// Has no failure of its own: a source that cannot be read or summarized just leaves the summary
// out, so one damaged source does not cost the page its whole list. load_profile_details returns
// the same failures instead.
SubscriptionListEntry list_entry(const ProfileServices& services, const std::filesystem::path& data_dir,
                                 const ProfileRecord& record, std::vector<ConfigRevision> revisions,
                                 const PersistentAppState& state) {
  SubscriptionListEntry entry;
  entry.profile = public_profile_from_record(record);
  if (record.active_revision_id) {
    auto source = services.store.read_revision_file(data_dir, record.id, *record.active_revision_id,
                                                    RevisionFile::Source);
    if (source) {
      if (auto summary = summarize_mihomo_config_cached(*source)) entry.summary = to_json_value(*summary);
    }
  }
  entry.revision_count = revisions.size();
  if (!revisions.empty()) {
    // The revisions come newest first, so the front one is the latest. Its members can be moved
    // out because the vector was passed by value and is not read again.
    entry.latest_fetched_at = revisions.front().fetched_at;
    entry.latest_metadata = std::move(revisions.front().subscription);
    entry.latest_validation = std::move(revisions.front().validation);
  }
  // Without an active profile the empty optional equals no id, and the entry is inactive.
  entry.active = state.active_profile_id == record.id;
  entry.status = storage::load_subscription_status(services.fs(), data_dir, record.id);
  return entry;
}

}  // namespace

Result<std::filesystem::path> ProfileServices::data_dir() const {
  return storage::resolve_app_data_dir(folders, fs());
}

Result<ProfileRecord> select_profile_revision(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                              const Uuid& profile_id, const Uuid& revision_id,
                                              std::optional<std::string_view> effective) {
  // Must stay ahead of the activation: taken later, the snapshot could already hold the new
  // selection and restoring it would undo nothing.
  const auto snapshot = TRY(take_selection_snapshot(store, data_dir, profile_id));
  auto activated = store.activate_config_revision(data_dir, profile_id, revision_id, true, effective,
                                                  storage::persistent_state_writer(store.file_system(), store.clock()));
  if (activated) return activated;

  // The activation may have failed after replacing some of the files, and its error does not tell
  // which. All three are therefore written back, including those it may not have reached.
  const auto failures = restore_selection(store, data_dir, snapshot);
  if (failures.empty()) return activated;
  // With the activation error A and the failed restores B and C, the text reads prefix, A；B；C. The
  // kind becomes Io here, whereas a complete restore returns the activation's error with its own
  // kind.
  std::string text = std::string(kSelectionRestoreFailedPrefix) + activated.error().text;
  for (const auto& failure : failures) text += "；" + failure;
  return fail(AppError::io(std::move(text)));
}

Result<ProfileDetails> load_profile_details(const ProfileServices& services, const Uuid& profile_id) {
  const auto data_dir = TRY(services.data_dir());
  const auto record = TRY(services.store.load_profile_record(data_dir, profile_id));
  ProfileDetails details;
  details.revisions = TRY(services.store.list_config_revisions(data_dir, profile_id));
  // A profile without an active revision is no failure; its details simply carry no summary.
  if (record.active_revision_id) {
    const auto source =
        TRY(services.store.read_revision_file(data_dir, profile_id, *record.active_revision_id, RevisionFile::Source));
    // The source is the revision's own file: one that does not read as a configuration is named.
    details.summary = to_json_value(TRY(naming_stored_source(
        data_dir, profile_id, *record.active_revision_id, summary_or_config_error(summarize_mihomo_config_cached(source)))));
  }
  details.profile = public_profile_from_record(record);
  return details;
}

// Writes the record and nothing else. The new mode reaches the effective configuration at the next
// build, because both builders read it from the record.
Result<ProfileDetails> save_profile_routing_mode(const ProfileServices& services, const Uuid& profile_id,
                                                 RoutingMode mode) {
  const auto data_dir = TRY(services.data_dir());
  auto record = TRY(services.store.load_profile_record(data_dir, profile_id));
  record.routing_mode = mode;
  record.updated_at = Timestamp::from_sys_time(services.store.clock().now());
  TRY(services.store.store_profile_record(data_dir, record));
  // The mode is already stored at this point, so an error from reading the details does not mean
  // that the change was lost.
  return load_profile_details(services, profile_id);
}

Result<std::vector<SubscriptionListEntry>> list_profiles_snapshot(const ProfileServices& services) {
  const auto data_dir = TRY(services.data_dir());
  // Read once before the loop, so that every entry is compared with the same active profile.
  const auto state = TRY(storage::load_persistent_state(services.fs(), data_dir));
  std::vector<SubscriptionListEntry> entries;
  // The order of the entries is the order of list_profile_records; nothing is sorted here.
  for (const auto& record : TRY(services.store.list_profile_records(data_dir))) {
    if (!is_remote_subscription(record)) continue;
    auto revisions = TRY(services.store.list_config_revisions(data_dir, record.id));
    entries.push_back(list_entry(services, data_dir, record, std::move(revisions), state));
  }
  return entries;
}

// Takes both ids from state.json, not the active revision from the profile record, and the
// settings from the caller, which allows a build with settings that are not stored yet.
Result<EffectiveConfig> build_active_effective_config(const ProfileServices& services, const AppSettings& settings) {
  const auto data_dir = TRY(services.data_dir());
  const auto state = TRY(storage::load_persistent_state(services.fs(), data_dir));
  if (!state.active_profile_id) return fail(AppError::not_found(std::string(kNoActiveProfileText)));
  if (!state.active_revision_id) return fail(AppError::not_found(std::string(kNoActiveRevisionText)));
  TRY(legacy_fixed_outbound_notice(settings));
  const auto source = TRY(services.store.read_revision_file(data_dir, *state.active_profile_id,
                                                            *state.active_revision_id, RevisionFile::Source));
  const auto record = TRY(services.store.load_profile_record(data_dir, *state.active_profile_id));
  // The policy comes from the profile record here, while build_revision_effective_config takes the
  // one kept with the revision. Swapping the two would change the result whenever they differ.
  return naming_stored_source(
      data_dir, *state.active_profile_id, *state.active_revision_id,
      build_effective_config(source, settings, record.routing_mode, &record.openai_policy, services.node_rules,
                             user_core_home(data_dir)));
}

// Works for a revision that is not active, since state.json is not consulted. The settings are
// loaded from disk, and the routing mode is the profile's present one, also for an old revision.
Result<EffectiveConfig> build_revision_effective_config(const ProfileServices& services,
                                                        const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                        const Uuid& revision_id) {
  const auto record = TRY(services.store.load_profile_record(data_dir, profile_id));
  const auto revision = TRY(services.store.load_config_revision(data_dir, profile_id, revision_id));
  const auto source = TRY(services.store.read_revision_file(data_dir, profile_id, revision_id, RevisionFile::Source));
  const auto settings = TRY(storage::load_app_settings(services.fs(), data_dir, services.normalize_rules));
  TRY(legacy_fixed_outbound_notice(settings));
  return naming_stored_source(
      data_dir, profile_id, revision_id,
      build_effective_config(source, settings, record.routing_mode, &revision.openai_policy, services.node_rules,
                             user_core_home(data_dir)));
}

Result<ProfileUpdateResult> existing_revision_result(const ProfileRecord& record, const ConfigRevision& revision,
                                                     std::string_view source) {
  ProfileUpdateResult result;
  // A source that no longer gives a summary fails the whole result, so callers do not get an
  // unchanged answer for an unusable configuration.
  result.summary = to_json_value(TRY(summary_or_config_error(summarize_mihomo_config(source))));
  result.profile = public_profile_from_record(record);
  result.revision = revision;
  result.updated = false;
  return result;
}

Result<std::optional<ProfileUpdateResult>> find_existing_subscription(const ProfileServices& services,
                                                                      const std::filesystem::path& data_dir,
                                                                      std::string_view url) {
  for (const auto& record : TRY(services.store.list_profile_records(data_dir))) {
    const auto* remote = std::get_if<ProfileSource::RemoteSubscription>(&record.source.kind);
    // The match is byte for byte, so a differently spelled URL counts as another subscription
    // unless both were first written in the same form. The first match in list order ends the
    // search.
    if (remote == nullptr || remote->url != url) continue;
    // Answering none here would read as a URL that is not stored yet, so the subscription without
    // a revision is a Conflict instead.
    if (!record.active_revision_id) return fail(AppError::conflict(std::string(kSubscriptionWithoutRevisionText)));
    const auto revision = TRY(services.store.load_config_revision(data_dir, record.id, *record.active_revision_id));
    const auto source =
        TRY(services.store.read_revision_file(data_dir, record.id, *record.active_revision_id, RevisionFile::Source));
    return TRY(existing_revision_result(record, revision, source));
  }
  return std::nullopt;
}

Result<std::optional<ProfileUpdateResult>> unchanged_refresh_result(const ProfileServices& services,
                                                                    const std::filesystem::path& data_dir,
                                                                    const ProfileRecord& record,
                                                                    const ConfigRevision& revision,
                                                                    std::string_view downloaded) {
  const auto source = TRY(services.store.read_revision_file(data_dir, record.id, revision.id, RevisionFile::Source));
  // A single differing byte, such as an added final line break, counts as a change and gives none,
  // which tells the caller that there is something new.
  if (source != downloaded) return std::nullopt;
  return TRY(existing_revision_result(record, revision, source));
}

SubscriptionImportResult finish_subscription_import(const ProfileServices& services,
                                                    const std::filesystem::path& data_dir, ProfileUpdateResult imported,
                                                    const storage::SubscriptionCheck& check, bool activated) {
  SubscriptionImportResult result;
  // Taken before the profile is moved out of `imported` on the next line; the status update below
  // still needs the id.
  const Uuid profile_id = imported.profile.id;
  result.profile = std::move(imported.profile);
  result.revision = std::move(imported.revision);
  result.summary = std::move(imported.summary);
  result.updated = imported.updated;
  // Set without looking at `imported`, so this function fits imports that made a new profile and
  // not the answers of find_existing_subscription.
  result.created = true;
  result.activated = activated;
  result.open_ai_generation = OpenAiGenerationState::NotRequested;
  if (!storage::update_subscription_status(services.store, data_dir, profile_id, check))
    result.observation_error = std::string(kObservationNotSavedText);
  return result;
}

}  // namespace brimvale::profiles
