/*
 * Prepares the data folder in a fixed order: create it, resolve its canonical path, add the
 * subfolders, then run the permission pass unless a marker file shows it has already completed.
 */
#include "storage/data_folder.h"

#include "storage/atomic_writer.h"
#include "storage/data_tree_walk.h"
#include "util/app_identity.h"

namespace brimvale::storage {
namespace {

using platform::io_result;

// Only a missing entry counts as absent; other status errors are returned, so they do not start a
// walk.
Result<bool> marker_present(platform::FileSystem& fs, const std::filesystem::path& marker) {
  const auto info = fs.status(marker);
  if (info) return true;
  if (info.error().is_missing()) return false;
  return fail(platform::io_error(info.error()));
}

}  // namespace

Result<std::filesystem::path> locate_app_data_dir(platform::UserFolders& folders) {
  return TRY(folders.data_home()) / kAppIdentifier;
}

Result<std::filesystem::path> resolve_app_data_dir(platform::UserFolders& folders, platform::FileSystem& fs) {
  return ensure_data_layout(fs, TRY(locate_app_data_dir(folders)));
}

Result<std::filesystem::path> ensure_data_layout(platform::FileSystem& fs, const std::filesystem::path& folder) {
  TRY(io_result(platform::make_directories(fs, folder, platform::kPrivateFolderMode)));
  // Resolved after creation, because the path must exist by then.
  const auto canonical = TRY(io_result(fs.canonical(folder)));
  for (const auto subfolder : kLayoutFolders) {
    TRY(io_result(platform::make_directories(fs, canonical / subfolder, platform::kPrivateFolderMode)));
  }
  const auto marker = canonical / kPermissionsMarkerFile;
  if (TRY(marker_present(fs, marker))) return canonical;
  TRY(walk_data_tree(fs, canonical));
  // Written last, so a pass that failed or was interrupted runs again on the next call.
  TRY(write_file_atomically(fs, marker, kPermissionsMarkerContent));
  return canonical;
}

}  // namespace brimvale::storage
