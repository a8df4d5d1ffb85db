/*
 * Deletes a profile in steps that can be undone within the same call or resumed after an
 * interruption. The target is noted in a journal, the profile is detached from the shared
 * documents, and its folder is renamed aside before it is removed; the journal goes last, so
 * finding one means that work may be left. Recovery repeats the same detach and purge steps with
 * what the journal holds. The three entry points take the lock themselves, while detaching and
 * purging rely on the caller to hold it.
 */
#include "storage/profile_deletion.h"

#include <string>
#include <utility>

#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"

namespace brimvale::storage {
namespace {

using platform::io_result;

// Whether anything is at `path` itself (a link counts, and is not followed).
Result<bool> entry_exists(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.link_status(path);
  if (info) return true;
  // Only a missing entry answers no. Any other error is passed on, since taking it for absence
  // would make callers skip a folder that is still there.
  if (info.error().is_missing()) return false;
  return fail(platform::io_error(info.error()));
}

Result<void> remove_if_present(platform::FileSystem& fs, const std::filesystem::path& path) {
  if (!TRY(entry_exists(fs, path))) return {};
  return io_result(platform::remove_tree(fs, path));
}

// What a deletion copies before it changes anything, so a failed detach can be undone.
struct RollbackCopies {
  ProfileReferenceDocuments::Copies documents;
  std::optional<std::string> active_config;
};

// Puts every document back as the copies hold it and drops the journal; the first failure ends it.
Result<void> complete_profile_deletion(const ProfileStore& store, const std::filesystem::path& data_dir,
                                       const Uuid& profile_id, const RollbackCopies& copies) {
  auto& fs = store.file_system();
  const auto staged = deleted_profile_directory(data_dir, profile_id);
  // Detaching renames the folder as its last step, so after an earlier failure there is nothing at
  // the staging path to move back.
  if (TRY(entry_exists(fs, staged))) {
    TRY(io_result(fs.rename(staged, profile_directory(data_dir, profile_id))));
  }
  TRY(copies.documents.restore_settings(data_dir));
  TRY(store.store_active_config(data_dir, copies.active_config));
  TRY(copies.documents.restore_state(data_dir));
  // Reached only when every restore succeeded. Otherwise the journal stays, and recovery later
  // completes the deletion instead.
  return io_result(platform::remove_file_if_present(fs, profile_deletion_journal_path(data_dir)));
}

}  // namespace

ProfileRecordsLock& profile_records_lock() {
  // Created on the first call, which the language makes thread-safe; later calls return the same
  // object.
  static ProfileRecordsLock lock;
  return lock;
}

std::filesystem::path profile_deletion_journal_path(const std::filesystem::path& data_dir) {
  return data_dir / kProfileDeletionFile;
}

std::filesystem::path deleted_profile_directory(const std::filesystem::path& data_dir, const Uuid& profile_id) {
  return data_dir / (std::string(kDeletedProfilePrefix) + profile_id.to_string());
}

Result<void> serialize_profile_deletion_pretty(platform::FileSystem& fs, const std::filesystem::path& journal,
                                               const ProfileDeletion& deletion) {
  // The document is rendered in full first, so a rendering failure leaves the journal path
  // untouched.
  return write_file_atomically(fs, journal, TRY(render_document(deletion)));
}

Result<ProfileRecordsLock::Guard> ProfileDeletions::take_lock() const {
  auto guard = lock_.lock();
  if (!guard) return fail(AppError::io(std::string(kProfileRecordsLockDamagedText)));
  // The guard moves to the caller, whose local variable keeps the lock until it returns.
  return std::move(*guard);
}

Result<void> ProfileDeletions::run_profile_deletion(const std::filesystem::path& data_dir,
                                                    const Uuid& profile_id) const {
  const auto lock = TRY(take_lock());
  auto& fs = store_.file_system();
  TRY(store_.check_profile_present(data_dir, profile_id));
  const auto state = TRY(documents_.load_state(data_dir));
  const bool was_active = state.active_profile_id == profile_id;
  // Only the combination is refused: an active profile can be deleted while desired_running is
  // false.
  if (was_active && state.desired_running) return fail(AppError::conflict(std::string(kDeleteRunningProfileText)));

  // Taken before the journal is written, so a failed copy returns with no journal left behind.
  RollbackCopies copies{
      .documents = TRY(documents_.take_copies(data_dir)),
      .active_config = TRY(store_.read_active_config(data_dir)),
  };
  const auto journal = profile_deletion_journal_path(data_dir);
  // An existing journal belongs to an unfinished deletion, and writing over it would lose the
  // profile it names.
  if (TRY(entry_exists(fs, journal))) return fail(AppError::conflict(std::string(kDeletionPendingText)));
  TRY(serialize_profile_deletion_pretty(fs, journal, {.profile_id = profile_id, .was_active = was_active}));

  auto detached = detach_deleted_profile(data_dir, profile_id, was_active);
  // Once detaching has succeeded there is no way back: a failed purge is returned as it is,
  // without using the copies.
  if (detached) return purge_deleted_profile_directory(data_dir, profile_id);
  if (!complete_profile_deletion(store_, data_dir, profile_id, copies)) {
    return fail(AppError::io(std::string(kDeletionRollbackFailedText)));
  }
  return detached;
}

Result<void> ProfileDeletions::recover_pending_profile_deletion(const std::filesystem::path& data_dir) const {
  const auto lock = TRY(take_lock());
  const auto journal = TRY(read_stored_record<ProfileDeletion>(store_.file_system(), profile_deletion_journal_path(data_dir)));
  if (!journal) return {};
  // Whether the profile was active comes from the journal, because the interrupted run may already
  // have cleared that from the state.
  TRY(detach_deleted_profile(data_dir, journal->profile_id, journal->was_active));
  return purge_deleted_profile_directory(data_dir, journal->profile_id);
}

Result<void> ProfileDeletions::remove_profile_directory(const std::filesystem::path& data_dir,
                                                        const Uuid& profile_id) const {
  const auto lock = TRY(take_lock());
  const auto state = TRY(documents_.load_state(data_dir));
  // Refused whether or not the core should run, unlike in run_profile_deletion.
  if (state.active_profile_id == profile_id) return fail(AppError::conflict(std::string(kRemoveActiveProfileText)));
  auto& fs = store_.file_system();
  const auto folder = profile_directory(data_dir, profile_id);
  if (!TRY(entry_exists(fs, folder))) return fail(AppError::not_found("profile " + profile_id.to_string()));
  return io_result(platform::remove_tree(fs, folder));
}

Result<void> ProfileDeletions::detach_deleted_profile(const std::filesystem::path& data_dir, const Uuid& profile_id,
                                                      bool was_active) const {
  const auto state = TRY(documents_.load_state(data_dir));
  // When another profile is active now, "state.json" and "active.yaml" are that profile's.
  if (state.active_profile_id == profile_id) {
    TRY(documents_.clear_active_profile(data_dir));
    if (was_active) TRY(store_.store_active_config(data_dir, std::nullopt));
  } else if (!state.active_profile_id && was_active) {
    // Covers a run that stopped after clearing the state but before clearing the config: the rerun
    // finds no active id with was_active true, and clears the config now.
    TRY(store_.store_active_config(data_dir, std::nullopt));
  }
  TRY(documents_.forget_manual_outbound(data_dir, profile_id));

  auto& fs = store_.file_system();
  const auto folder = profile_directory(data_dir, profile_id);
  // A missing folder is taken as already moved, so a rerun after the rename succeeds.
  if (!TRY(entry_exists(fs, folder))) return {};
  // A rename keeps the content whole, which lets the rollback move the folder back.
  return io_result(fs.rename(folder, deleted_profile_directory(data_dir, profile_id)));
}

Result<void> ProfileDeletions::purge_deleted_profile_directory(const std::filesystem::path& data_dir,
                                                               const Uuid& profile_id) const {
  auto& fs = store_.file_system();
  // The folder must go before the journal; in the other order an interruption could leave a
  // staging folder that no journal names.
  TRY(remove_if_present(fs, deleted_profile_directory(data_dir, profile_id)));
  return io_result(platform::remove_file_if_present(fs, profile_deletion_journal_path(data_dir)));
}

}  // namespace brimvale::storage
