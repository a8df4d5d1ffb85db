/*
 * Turns the settings store into callable steps that name, clear, forget or put back the references
 * to a profile in the state and settings documents. Each step gets the data folder when it is
 * called and reads the documents afresh, except the two restoring ones, which write what was
 * captured earlier. State edits go through update_persistent_state, while settings are loaded,
 * changed and stored whole.
 */
#include "storage/profile_references.h"

#include <utility>

#include "storage/settings_store.h"
#include "storage/state_update.h"

namespace brimvale::storage {

ActiveStateWriter persistent_state_writer(platform::FileSystem& fs, const Clock& clock) {
  return [&fs, &clock](const std::filesystem::path& data_dir, const Uuid& profile_id,
                       const Uuid& revision_id) -> Result<void> {
    // Leaves desired_running as it was, so naming a profile active does not by itself ask for a
    // run; clearing the profile, below, does reset it.
    const auto name_active = [&](PersistentAppState& state) {
      state.schema_version = kSettingsSchemaVersion;
      state.active_profile_id = profile_id;
      state.active_revision_id = revision_id;
    };
    TRY(update_persistent_state(fs, data_dir, name_active, clock));
    return {};
  };
}

ProfileReferenceDocuments settings_reference_documents(platform::FileSystem& fs, UserRulesNormalizer normalize_rules,
                                                       const Clock& clock) {
  ProfileReferenceDocuments documents;
  documents.load_state = [&fs](const std::filesystem::path& data_dir) -> Result<ActiveProfileState> {
    const auto state = TRY(load_persistent_state(fs, data_dir));
    return ActiveProfileState{.active_profile_id = state.active_profile_id, .desired_running = state.desired_running};
  };
  documents.clear_active_profile = [&fs, &clock](const std::filesystem::path& data_dir) -> Result<void> {
    const auto clear = [](PersistentAppState& state) {
      state.active_profile_id = std::nullopt;
      state.active_revision_id = std::nullopt;
      state.desired_running = false;
    };
    TRY(update_persistent_state(fs, data_dir, clear, clock));
    return {};
  };
  documents.forget_manual_outbound = [&fs, normalize_rules](const std::filesystem::path& data_dir,
                                                            const Uuid& profile_id) -> Result<void> {
    auto settings = TRY(load_app_settings(fs, data_dir, normalize_rules));
    // No choice, or one made for another profile, is a success without a write.
    if (!settings.manual_outbound || settings.manual_outbound->profile_id != profile_id) return {};
    settings.manual_outbound = std::nullopt;
    return store_app_settings(fs, data_dir, settings);
  };
  // Moves the normaliser out of the parameter, so this step must stay after
  // forget_manual_outbound, which copies it.
  documents.take_copies = [&fs, normalize_rules = std::move(normalize_rules)](
                              const std::filesystem::path& data_dir) -> Result<ProfileReferenceDocuments::Copies> {
    // Both documents load before either copy is handed out: a damaged one gives an error, not half
    // a rollback.
    const auto state = TRY(load_persistent_state(fs, data_dir));
    const auto settings = TRY(load_app_settings(fs, data_dir, normalize_rules));
    // Each restorer owns its document by value, so later writes to disk do not reach it. Restoring
    // replaces the whole document and thus also drops unrelated changes made since the copies were
    // taken.
    return ProfileReferenceDocuments::Copies{
        .restore_settings = [&fs, settings](const std::filesystem::path& dir) {
          return store_app_settings(fs, dir, settings);
        },
        .restore_state = [&fs, state](const std::filesystem::path& dir) {
          return store_persistent_state(fs, dir, state);
        },
    };
  };
  return documents;
}

}  // namespace brimvale::storage
