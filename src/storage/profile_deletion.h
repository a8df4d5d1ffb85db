#pragma once
// Profile deletion that survives a crash at any point. Before anything changes, the journal
// "profile-deletion.json" records the profile; the profile is then detached from "state.json",
// "active.yaml" and the settings' manual outbound choice, and its folder is moved out of "profiles"
// to ".deleted-profile-{id}" in the data folder; last the staging folder and the journal go. A
// failed detach is rolled back from copies taken at the start; a journal found at start-up is
// always finished, never rolled back.
//
// Locking: every operation here holds the profile records lock from its first read to its last
// write. The lock carries no data; a holder that unwinds marks it damaged for the rest of the
// process, and every later taker is refused without changing anything.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "records/profile.h"
#include "storage/profile_store.h"
#include "util/guarded_mutex.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::storage {

inline constexpr std::string_view kProfileRecordsLockDamagedText = "订阅记录锁已损坏";
inline constexpr std::string_view kDeleteRunningProfileText = "请先停止当前代理，再删除正在使用的配置。";
inline constexpr std::string_view kDeletionPendingText = "上次删除尚未清理完成，请重启应用后重试。";
inline constexpr std::string_view kDeletionRollbackFailedText = "删除尚未完成，记录已保留；请重启应用完成恢复后重试。";
inline constexpr std::string_view kRemoveActiveProfileText = "正在使用的配置不能删除";

using ProfileRecordsLock = GuardedMutex<std::monostate>;

// The one process-wide lock shared by deletion, its recovery, the removal of a new profile's folder
// and the subscription-status writer.
[[nodiscard]] ProfileRecordsLock& profile_records_lock();

// "profile-deletion.json" and ".deleted-profile-{id}" in the data folder.
[[nodiscard]] std::filesystem::path profile_deletion_journal_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path deleted_profile_directory(const std::filesystem::path& data_dir,
                                                              const Uuid& profile_id);

// Writes the journal (two-space indentation) through the atomic writer.
[[nodiscard]] Result<void> serialize_profile_deletion_pretty(platform::FileSystem& fs,
                                                             const std::filesystem::path& journal,
                                                             const ProfileDeletion& deletion);

// What deletion reads of "state.json".
struct ActiveProfileState {
  std::optional<Uuid> active_profile_id;
  bool desired_running = false;
};

// The documents outside the profile's folder that may name it: "state.json" and "settings.json",
// whose store is its own module: settings_reference_documents (storage/profile_references.h) gives
// the real steps, which the application passes. Each call takes the data folder.
struct ProfileReferenceDocuments {
  using Step = std::function<Result<void>(const std::filesystem::path& data_dir)>;

  // Loads "state.json" (its defaults when missing).
  std::function<Result<ActiveProfileState>(const std::filesystem::path& data_dir)> load_state;
  // Loads "state.json" and stores it with both active ids null, desiredRunning false, updatedAt now.
  Step clear_active_profile;
  // Loads the settings; when manualOutbound names the profile, stores them with it null.
  std::function<Result<void>(const std::filesystem::path& data_dir, const Uuid& profile_id)> forget_manual_outbound;

  // Copies of both documents as they are now, each written back whole by its restore step.
  struct Copies {
    Step restore_settings;
    Step restore_state;
  };
  std::function<Result<Copies>(const std::filesystem::path& data_dir)> take_copies;
};

class ProfileDeletions {
 public:
  ProfileDeletions(const ProfileStore& store, ProfileReferenceDocuments documents,
                   ProfileRecordsLock& lock = profile_records_lock())
      : store_(store), documents_(std::move(documents)), lock_(lock) {}

  // Deletes the profile. NotFound "profile {id}" when it does not exist; Conflict
  // kDeleteRunningProfileText for the active profile while the core should run; Conflict
  // kDeletionPendingText while a journal is left. A failed detach is rolled back and its error
  // returned; when the rollback fails too, Io kDeletionRollbackFailedText and the journal stays. A
  // failed purge returns its error with the profile detached and the journal kept.
  [[nodiscard]] Result<void> run_profile_deletion(const std::filesystem::path& data_dir, const Uuid& profile_id) const;

  // Finishes the deletion a journal records; nothing to do without one. A journal that cannot be read
  // is an I/O error with the reader's text.
  [[nodiscard]] Result<void> recover_pending_profile_deletion(const std::filesystem::path& data_dir) const;

  // Removes the profile's folder at once, without journal: the undo of a profile created moments
  // before. Conflict kRemoveActiveProfileText for the active profile; NotFound "profile {id}" without
  // a folder.
  [[nodiscard]] Result<void> remove_profile_directory(const std::filesystem::path& data_dir,
                                                      const Uuid& profile_id) const;

  // Removes the profile from the other documents and moves its folder to the staging folder. Each
  // step looks at the current state first, so a rerun after a partial run does no harm.
  [[nodiscard]] Result<void> detach_deleted_profile(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                    bool was_active) const;

  // Removes the staging folder (links inside it removed, never followed), then the journal.
  [[nodiscard]] Result<void> purge_deleted_profile_directory(const std::filesystem::path& data_dir,
                                                             const Uuid& profile_id) const;

 private:
  [[nodiscard]] Result<ProfileRecordsLock::Guard> take_lock() const;

  const ProfileStore& store_;
  ProfileReferenceDocuments documents_;
  ProfileRecordsLock& lock_;
};

}  // namespace brimvale::storage
