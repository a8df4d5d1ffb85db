#pragma once
// The profile store: profile records ("profiles"/{id}/metadata.json), their revisions
// ("revisions"/{revision id} with source.yaml, effective.yaml and validation.json) and the active
// configuration "runtime"/active.yaml. It decides nothing about subscriptions or the core; it gives
// each record its place, its file format and its order in a list. It takes no lock: callers
// serialise their own changes of a profile, and readers see a whole old or new file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "records/profile.h"
#include "records/subscription.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::storage {

inline constexpr std::string_view kEmptyProfileNameText = "配置名称为空";
// Display names are cut to this many code points after trimming.
inline constexpr std::size_t kProfileNameLimit = 128;
inline constexpr std::uint32_t kProfileSchemaVersion = 3;
// The warning of a profile whose record cannot be read: its folder name, the file, the reader's text.
inline constexpr std::string_view kUnreadableProfileRecordPattern =
    "配置 {} 的 {} 无法读取，已从配置列表中略过；可删除该配置后重新导入：{}";

// "profiles"/{id} and "profiles"/{id}/"revisions"/{revision id} in the data folder.
[[nodiscard]] std::filesystem::path profile_directory(const std::filesystem::path& data_dir, const Uuid& profile_id);
[[nodiscard]] std::filesystem::path revision_directory(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                       const Uuid& revision_id);

// The files of a revision that read_revision_file gives out.
enum class RevisionFile : std::uint8_t { Source, Effective };

// Records the activated revision in "state.json" (activeProfileId, activeRevisionId, updatedAt now,
// schemaVersion 3, the other keys kept). That document has its own store: persistent_state_writer
// (storage/profile_references.h) is the real one, which the application passes.
using ActiveStateWriter =
    std::function<Result<void>(const std::filesystem::path& data_dir, const Uuid& profile_id, const Uuid& revision_id)>;

class ProfileStore {
 public:
  explicit ProfileStore(platform::FileSystem& fs, const Clock& clock = system_clock());

  // A new profile named by the trimmed `display_name` cut to kProfileNameLimit code points;
  // InvalidInput kEmptyProfileNameText when nothing is left after trimming (nothing is created).
  [[nodiscard]] Result<ProfileRecord> create_profile_record(const std::filesystem::path& data_dir,
                                                            std::string_view display_name,
                                                            ProfileSource source) const;
  // NotFound "profile {id}" when its metadata.json is missing. The policy carries the profile's cost
  // preferences and manual OpenAI selection; either failing to load fails the whole load.
  [[nodiscard]] Result<ProfileRecord> load_profile_record(const std::filesystem::path& data_dir,
                                                          const Uuid& profile_id) const;
  [[nodiscard]] Result<void> store_profile_record(const std::filesystem::path& data_dir,
                                                  const ProfileRecord& record) const;
  // Every folder of "profiles" (links and files skipped) that holds a readable metadata.json, newest
  // updatedAt first, equal times in listing order, without the policy's attached documents. A record
  // that cannot be read is left out, so one damaged profile does not hide the others, and this store
  // logs one warning naming it and its file (once for each profile). Only a folder that cannot be
  // listed fails the listing.
  [[nodiscard]] Result<std::vector<ProfileRecord>> list_profile_records(const std::filesystem::path& data_dir) const;
  // Succeeds when something is at the profile's metadata.json, readable or not, so that a profile
  // whose record is damaged can still be deleted; NotFound "profile {id}" otherwise.
  [[nodiscard]] Result<void> check_profile_present(const std::filesystem::path& data_dir, const Uuid& profile_id) const;

  // Writes source.yaml, effective.yaml, then validation.json; the revision exists only once the last
  // one does. The profile must exist.
  [[nodiscard]] Result<ConfigRevision> create_config_revision(const std::filesystem::path& data_dir,
                                                              const Uuid& profile_id, std::string_view source,
                                                              std::string_view effective,
                                                              std::optional<SubscriptionMetadata> subscription,
                                                              ValidationReport validation,
                                                              OpenAiPolicy openai_policy) const;
  // NotFound "revision {revision id} for profile {profile id}" without its validation.json. The policy
  // carries the profile's attached documents as load_profile_record's does.
  [[nodiscard]] Result<ConfigRevision> load_config_revision(const std::filesystem::path& data_dir,
                                                            const Uuid& profile_id, const Uuid& revision_id) const;
  // The complete revisions, newest fetchedAt first, equal times in listing order, without attached
  // documents; none without a "revisions" folder.
  [[nodiscard]] Result<std::vector<ConfigRevision>> list_config_revisions(const std::filesystem::path& data_dir,
                                                                          const Uuid& profile_id) const;
  // The text of the file; the revision's NotFound when it is missing, Io when it is not UTF-8.
  [[nodiscard]] Result<std::string> read_revision_file(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                       const Uuid& revision_id, RevisionFile file) const;

  // Makes the revision the profile's active one: the earlier active revision becomes the last known
  // good one and updatedAt moves, unless it already was active; the record takes the revision's
  // policy and is stored. With `write_active_files` it then writes active.yaml (`effective`, or the
  // revision's effective.yaml when none is given) and calls `write_state`. The three writes happen
  // in this order and none is undone when a later one fails: a caller that needs all or nothing
  // keeps copies and restores them.
  [[nodiscard]] Result<ProfileRecord> activate_config_revision(const std::filesystem::path& data_dir,
                                                               const Uuid& profile_id, const Uuid& revision_id,
                                                               bool write_active_files,
                                                               std::optional<std::string_view> effective,
                                                               const ActiveStateWriter& write_state) const;

  // The text of active.yaml, none when it is missing.
  [[nodiscard]] Result<std::optional<std::string>> read_active_config(const std::filesystem::path& data_dir) const;
  // Writes active.yaml, or removes it (if present) without bytes.
  [[nodiscard]] Result<void> store_active_config(const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> content) const;

  [[nodiscard]] platform::FileSystem& file_system() const { return fs_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }

 private:
  // Shared by the copies of one store: the profiles whose damaged record was logged already.
  struct WarnedRecords;
  void warn_unreadable_record(const std::string& folder_name, const AppError& error) const;

  platform::FileSystem& fs_;
  const Clock& clock_;
  std::shared_ptr<WarnedRecords> warned_;
};

}  // namespace brimvale::storage
