#pragma once
// The permission pass over the data folder: every folder becomes 0700 and every regular file 0600,
// because the folder holds the controller secret and subscription tokens.

#include <filesystem>

#include "platform/file_system.h"
#include "util/result.h"

namespace brimvale::storage {

// Walks the tree at `path` without following any symbolic link: a link (the root included) is
// neither entered nor changed, so nothing outside the tree is touched. Folders get 0700 and regular
// files 0600 where their modes differ; other kinds of entry are left alone. The first entry that
// cannot be read, listed or changed ends the walk with the I/O error of the system's text.
[[nodiscard]] Result<void> walk_data_tree(platform::FileSystem& fs, const std::filesystem::path& path);

}  // namespace brimvale::storage
