#pragma once
// The profile service: the commit step every profile transaction ends with, the reads the page and
// the transactions build on, the effective configurations of the active and of a chosen revision,
// and the pieces of the subscription import and refresh results.
//
// Nothing here takes a lock. The reads rely on every document being replaced atomically; callers
// that change which revision is active hold the configuration-change lock while they call in.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config/effective.h"
#include "platform/file_system.h"
#include "platform/user_folders.h"
#include "records/profile.h"
#include "records/settings.h"
#include "records/subscription_task.h"
#include "storage/profile_documents.h"
#include "storage/profile_store.h"
#include "storage/user_rules_store.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::profiles {

inline constexpr std::string_view kNoActiveProfileText = "没有活动配置";
inline constexpr std::string_view kNoActiveRevisionText = "没有活动配置版本";
inline constexpr std::string_view kSubscriptionWithoutRevisionText =
    "该订阅已存在，但没有可用版本；请在订阅列表中更新或删除后重试";
inline constexpr std::string_view kObservationNotSavedText = "订阅已保存，但检查记录未能保存；请检查本地存储后重试";
inline constexpr std::string_view kSelectionRestoreFailedPrefix = "配置选择失败且部分文件恢复失败：";

// What the service works with. Each member must outlive the calls made with it.
struct ProfileServices {
  platform::UserFolders& folders;
  const storage::ProfileStore& store;
  storage::UserRulesNormalizer normalize_rules;
  FailoverNodeRules node_rules;

  [[nodiscard]] platform::FileSystem& fs() const { return store.file_system(); }
  // The data folder with its layout.
  [[nodiscard]] Result<std::filesystem::path> data_dir() const;
};

// Makes the revision the active one of its profile and of the application and writes active.yaml
// (`effective`, or the revision's own effective.yaml). On failure the record, state.json and
// active.yaml are put back as they were (active.yaml removed when it did not exist) and the
// activation's error returned; when a restore fails too, an Io error names every failed restore.
[[nodiscard]] Result<ProfileRecord> select_profile_revision(const storage::ProfileStore& store,
                                                            const std::filesystem::path& data_dir,
                                                            const Uuid& profile_id, const Uuid& revision_id,
                                                            std::optional<std::string_view> effective);

// The profile in its public form, all its revisions (newest first) and the summary of its active
// revision's source, none without an active revision.
[[nodiscard]] Result<ProfileDetails> load_profile_details(const ProfileServices& services, const Uuid& profile_id);

// Stores the routing mode (updatedAt moves even for the mode it had) and answers the details.
[[nodiscard]] Result<ProfileDetails> save_profile_routing_mode(const ProfileServices& services,
                                                               const Uuid& profile_id, RoutingMode mode);

// One entry per remote subscription, newest updatedAt first.
[[nodiscard]] Result<std::vector<SubscriptionListEntry>> list_profiles_snapshot(const ProfileServices& services);

// The effective configuration of the active profile's active revision with `settings`.
[[nodiscard]] Result<EffectiveConfig> build_active_effective_config(const ProfileServices& services,
                                                                    const AppSettings& settings);

// The effective configuration of a stored revision with the stored settings and the revision's policy.
[[nodiscard]] Result<EffectiveConfig> build_revision_effective_config(const ProfileServices& services,
                                                                      const std::filesystem::path& data_dir,
                                                                      const Uuid& profile_id, const Uuid& revision_id);

// The result of an import or refresh that stored nothing new.
[[nodiscard]] Result<ProfileUpdateResult> existing_revision_result(const ProfileRecord& record,
                                                                   const ConfigRevision& revision,
                                                                   std::string_view source);

// The stored subscription with exactly this URL, answered as unchanged; none when there is none.
[[nodiscard]] Result<std::optional<ProfileUpdateResult>> find_existing_subscription(
    const ProfileServices& services, const std::filesystem::path& data_dir, std::string_view url);

// The unchanged result when the revision's source equals the downloaded text byte for byte.
[[nodiscard]] Result<std::optional<ProfileUpdateResult>> unchanged_refresh_result(
    const ProfileServices& services, const std::filesystem::path& data_dir, const ProfileRecord& record,
    const ConfigRevision& revision, std::string_view downloaded);

// Completes a new import's result and records its check in the profile's subscription status; a
// status that cannot be saved leaves the import successful with `observationError` set.
[[nodiscard]] SubscriptionImportResult finish_subscription_import(const ProfileServices& services,
                                                                  const std::filesystem::path& data_dir,
                                                                  ProfileUpdateResult imported,
                                                                  const storage::SubscriptionCheck& check,
                                                                  bool activated);

}  // namespace brimvale::profiles
