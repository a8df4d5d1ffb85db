#include "storage/data_tree_walk.h"

#include <string>

namespace brimvale::storage {
namespace {

using platform::FileKind;
using platform::io_result;

Result<void> walk_entry(platform::FileSystem& fs, platform::Fd folder, const std::string& name);

Result<void> walk_folder(platform::FileSystem& fs, platform::Fd handle) {
  const auto info = TRY(io_result(fs.status_of(handle)));
  if (info.permissions != platform::kPrivateFolderMode) {
    TRY(io_result(fs.set_mode(handle, platform::kPrivateFolderMode)));
  }
  for (const auto& child : TRY(io_result(fs.list_directory(handle)))) TRY(walk_entry(fs, handle, child));
  return {};
}

// Each entry is looked at and opened relative to its opened parent without following links, so an
// entry swapped for a link while the walk runs is refused rather than followed.
Result<void> walk_entry(platform::FileSystem& fs, platform::Fd folder, const std::string& name) {
  const auto info = TRY(io_result(fs.link_status_at(folder, name)));
  switch (info.kind) {
    case FileKind::Directory: {
      platform::ScopedFd child(fs, TRY(io_result(fs.open_directory_at(folder, name))));
      return walk_folder(fs, child.get());
    }
    case FileKind::Regular:
      if (info.permissions == platform::kPrivateFileMode) return {};
      return io_result(fs.set_mode_at(folder, name, platform::kPrivateFileMode));
    case FileKind::Symlink:
    case FileKind::Other:
      return {};
  }
  return {};
}

}  // namespace

Result<void> walk_data_tree(platform::FileSystem& fs, const std::filesystem::path& path) {
  // A path naming no entry of its own (a root) is a folder by construction.
  if (!path.has_filename()) {
    platform::ScopedFd root(fs, TRY(io_result(fs.open_directory(path))));
    return walk_folder(fs, root.get());
  }
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  platform::ScopedFd folder(fs, TRY(io_result(fs.open_directory(parent))));
  return walk_entry(fs, folder.get(), path.filename().string());
}

}  // namespace brimvale::storage
