#pragma once
// Replaces a stored document so that a reader finds the old bytes or the new ones at every instant,
// never a missing or half-written file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_system.h"
#include "util/result.h"

namespace brimvale::storage {

inline constexpr std::string_view kNoParentFolderText = "文件没有父目录";

// Writes `content` to `target`:
//  - the parent folder is created with its missing ancestors (new folders 0700);
//  - the bytes go to ".{name}.{uuid}.tmp" beside the target (0600), which is synced and closed;
//  - an existing target gets a second name ".{name}.backup" by hard link, so its own name never
//    goes away;
//  - the temporary file is renamed over the target, the backup removed and the folder synced.
// A target without a parent folder fails with kNoParentFolderText and touches nothing. Every other
// failure is the I/O error with the system's text; after a failure the target still holds its old
// bytes, except when only removing the backup or syncing the folder failed, where it already holds
// the new ones. No temporary file outlives a failure; a failed rename leaves no backup behind. Writers
// of one target must not run at the same time: they share the backup name. Something other than a
// file at the backup name is left alone and the write goes on without a backup.
[[nodiscard]] Result<void> write_file_atomically(platform::FileSystem& fs, const std::filesystem::path& target,
                                                 std::string_view content);

// write_file_atomically of a document of the data folder `data_dir`, whose failure names the document
// by its path there ("profiles/{id}/metadata.json: No space left on device (os error 28)"): a command
// shows the text alone, and the user has to find the file.
[[nodiscard]] Result<void> write_document_atomically(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& target, std::string_view content);

// The document a side file of write_file_atomically belongs to: "{name}" for ".{name}.{uuid}.tmp" (the
// UUID in its 36 lower-case characters, as the writer names it) or for ".{name}.backup"; none for every
// other name.
[[nodiscard]] std::optional<std::string_view> temporary_file_target(std::string_view file_name);
[[nodiscard]] std::optional<std::string_view> backup_file_target(std::string_view file_name);

// A new temporary name for `target` in the writer's form, ".{name}.{uuid}.tmp" beside it: every
// writer of the data folder names its temporary files so, and the start's sweep finds them all.
[[nodiscard]] std::filesystem::path temporary_file_path(const std::filesystem::path& target);

// What write_new_file does with the file it created when a later step fails.
enum class PartialFile : std::uint8_t { Keep, Remove };

// Creates the file `path`, which must not exist yet (0600; a name already taken, a link included, is
// EEXIST), writes all of `content`, forces it to the device and closes it. A failure is the I/O error
// with the system's text; a file it created stays or goes by `partial`, and a file that was already
// there is never touched.
[[nodiscard]] Result<void> write_new_file(platform::FileSystem& fs, const std::filesystem::path& path,
                                          std::string_view content, PartialFile partial = PartialFile::Keep);

}  // namespace brimvale::storage
