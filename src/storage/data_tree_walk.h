#pragma once
// The passes over the data folder: the permission pass (every folder 0700, every file 0600, because
// the folder holds the controller secret and subscription tokens) and the start-up sweep of the
// atomic writer's temporary files that a killed write left behind.
//
// Both reach only what the application owns. The data folder may be (a link to) a folder that holds
// the user's own files as well, so at its top only the entries the application names are its own:
// its documents and folders, and the writer's side files of those documents. Inside its own folders
// everything was made by the application.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::storage {

// True when `name` of `kind` at the top of the data folder is one of the application's entries.
[[nodiscard]] bool is_application_entry(std::string_view name, platform::FileKind kind);

// The permission pass over the data folder at `path`, without following any symbolic link: a link
// (the root included) is neither entered nor changed, so nothing outside the tree is touched. The
// folder itself, the application's folders with everything inside them get 0700, and its regular files
// 0600 where their modes differ; a file with more than one name is never changed (its other name may
// be anyone's), nor are entries of other kinds or the top-level entries that are not the
// application's. The first entry that cannot be read, listed or changed ends the walk with the I/O
// error of the system's text.
[[nodiscard]] Result<void> walk_data_tree(platform::FileSystem& fs, const std::filesystem::path& path);

// Something at a backup name that was no file, and the name it is kept under, both by their paths in
// the data folder.
struct SetAsideBackup {
  std::string entry;
  std::string kept;
};

struct StaleFileSweep {
  std::size_t removed = 0;
  // The documents whose backup took their missing name back, by their paths in the data folder.
  std::vector<std::string> restored;
  std::vector<SetAsideBackup> set_aside;
  std::size_t failed = 0;  // entries that could not be removed, restored or set aside, and folders that could not be listed
};

// Removes the writer's temporary files (temporary_file_target) from the application's own folders in
// the data folder at `path`, and at its top those of the application's documents, following no link.
// The writer's backups (backup_file_target) there are settled: one whose document stands (a file, or a
// link to one where the document's reader follows links) is removed, one whose document is missing is
// renamed back to it, one beside anything else stays. Anything but a file at a backup name is kept
// under a name of its own (keep_unreadable_document, with `clock`'s time). Then the files only a killed
// run leaves: in
// "runtime" the configuration tests' files
// ("user-rules-validation-{uuid}.yaml", "validation-output-{uuid}.log"), in "local-routing" the route
// writer's temporary files of the older form (".tmp" and six letters or digits).
// Only for the start of the application, before anything is written: a write under way would lose
// its temporary file. A failure is counted and the sweep goes on with the rest.
[[nodiscard]] StaleFileSweep remove_stale_temporary_files(platform::FileSystem& fs, const std::filesystem::path& path,
                                                          const Clock& clock = system_clock());

}  // namespace brimvale::storage
