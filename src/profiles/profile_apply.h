#pragma once
// The profile apply transaction: how a revision becomes the configuration the core runs. The revision's
// effective configuration is built, tested by the core, handed to a running core while a profile is
// active, and only then committed to the profile record, active.yaml and state.json; a failure after
// the core took it gives the core the previous configuration back. A revision that is only stored
// touches neither the core nor the application's active configuration.
//
// Profile changes run the staged change without an operation id: no phase lines, nothing read back
// after a load, and a rollback that worked answers the failure that caused it. The transaction never
// starts or stops the core and never changes the network mode or the system proxy.
//
// Only apply_profile_revision takes the configuration-change lock; every other caller holds it for the
// whole call.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/profile_service.h"
#include "records/config_summary.h"
#include "records/profile.h"
#include "records/subscription.h"
#include "routing/staged_change.h"
#include "storage/config_mutation.h"
#include "storage/profile_store.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

inline constexpr std::string_view kNoRevisionToActivateText = "配置没有可激活版本";
inline constexpr std::string_view kNoRevisionStoredText = "配置事务未生成版本";

// What the transaction works with. Each member must outlive the calls made with it.
struct ProfileApplyServices {
  routing::StagedChangeServices staged;
  ProfileServices profiles;
  ConfigurationMutationGuard& mutation_guard;
};

// What a stored revision answers: the record as stored afterwards, the revision and the summary of
// the new effective configuration.
struct StoredRevision {
  PublicProfileRecord profile;
  ConfigRevision revision;
  ConfigSummary summary;
};

// Takes the lock past a brief hold (still busy: Conflict kConfigMutationBusyText), applies the requested
// revision or else the profile's active one (neither: NotFound kNoRevisionToActivateText) and answers
// the profile's details. A failure to read the details is returned although the change stays.
[[nodiscard]] asio::awaitable<Result<ProfileDetails>> apply_profile_revision(ProfileApplyServices services,
                                                                             Uuid profile_id,
                                                                             std::optional<Uuid> revision_id);

// Applies a stored revision of the profile, rebuilt from the current settings. A revision of another
// profile is NotFound before anything runs; the legacy fixed outbound is a Conflict.
[[nodiscard]] asio::awaitable<Result<void>> apply_existing_revision(routing::StagedChangeServices services,
                                                                    Uuid profile_id, Uuid revision_id,
                                                                    routing::StagedChangeTask* task);

// Builds, tests and stores `source` as a new revision of the profile (only its id is used). With
// `activate` true it is applied and becomes the application's active configuration; false only
// stores it as the profile's own active revision; absent applies it exactly when state.json names
// this profile as active.
[[nodiscard]] asio::awaitable<Result<StoredRevision>> store_and_apply_revision(
    routing::StagedChangeServices services, std::filesystem::path data_dir, ProfileRecord profile, std::string source,
    std::optional<SubscriptionMetadata> subscription, std::optional<bool> activate, routing::StagedChangeTask* task);

// Conflict "活动订阅或核心状态已变化，请重试" when a freshly loaded routing context's fingerprint
// differs from `baseline` in any byte; the context's own failures are passed on.
[[nodiscard]] Result<void> recheck_active_config_unchanged(const routing::StagedChangeServices& services,
                                                           const std::filesystem::path& data_dir,
                                                           std::string_view baseline);

// The commit of a stored revision: select_profile_revision with the newly built text.
[[nodiscard]] Result<void> commit_existing_revision(const storage::ProfileStore& store,
                                                    const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                    const Uuid& revision_id, std::string_view effective);

// The commit of a new revision: writes it, then selects it. When the selection fails the revision's
// folder stays and nothing names it.
[[nodiscard]] Result<ConfigRevision> commit_new_revision(const storage::ProfileStore& store,
                                                         const std::filesystem::path& data_dir,
                                                         const Uuid& profile_id, std::string_view source,
                                                         std::string_view effective,
                                                         std::optional<SubscriptionMetadata> subscription,
                                                         ValidationReport validation, const ProfileRecord& record);

}  // namespace brimvale::profiles
