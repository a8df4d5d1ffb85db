#include "platform/file_system.h"

#include <cerrno>

namespace brimvale::platform {

ScopedFd::~ScopedFd() {
  if (fd_.value >= 0) (void)fs_->close(fd_);
}

SysResult<void> ScopedFd::close() {
  if (fd_.value < 0) return {};
  return fs_->close(std::exchange(fd_, Fd{}));
}

namespace {

SysResult<void> expect_directory(FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.status(path);
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::Directory) return std::unexpected(SystemError{EEXIST});
  return {};
}

// Every step names the entry relative to an opened folder, so a link swapped in between looking at
// an entry and removing it is refused (the folder is opened without following) or removed itself.
SysResult<void> remove_entry_at(FileSystem& fs, Fd folder, const std::string& name) {
  const auto info = fs.link_status_at(folder, name);
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::Directory) return fs.remove_file_at(folder, name);
  {
    auto opened = fs.open_directory_at(folder, name);
    if (!opened) return std::unexpected(opened.error());
    ScopedFd inner(fs, *opened);
    auto names = fs.list_directory(inner.get());
    if (!names) return std::unexpected(names.error());
    for (const auto& entry : *names) {
      if (auto removed = remove_entry_at(fs, inner.get(), entry); !removed) return removed;
    }
  }
  return fs.remove_directory_at(folder, name);
}

}  // namespace

SysResult<void> remove_tree(FileSystem& fs, const std::filesystem::path& path) {
  const auto name = path.filename();
  // "." and ".." cannot be removed by name; a trailing separator leaves no name to remove.
  if (name.empty() || name == "." || name == "..") return std::unexpected(SystemError{EINVAL});
  auto parent = fs.open_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (!parent) return std::unexpected(parent.error());
  ScopedFd folder(fs, *parent);
  return remove_entry_at(fs, folder.get(), name.string());
}

SysResult<void> make_directories(FileSystem& fs, const std::filesystem::path& path, std::uint32_t mode) {
  // Find the missing tail first so that only folders made here get `mode`.
  std::vector<std::filesystem::path> missing;
  for (auto current = path; !current.empty(); current = current.parent_path()) {
    const auto info = fs.status(current);
    if (info) {
      if (info->kind != FileKind::Directory) return std::unexpected(SystemError{EEXIST});
      break;
    }
    if (!info.error().is_missing()) return std::unexpected(info.error());
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fs.make_directory(*it, mode);
    if (made) continue;
    // Someone else may have made it meanwhile; that is fine only when it is a folder.
    if (made.error().code != EEXIST) return made;
    if (auto folder = expect_directory(fs, *it); !folder) return folder;
  }
  return {};
}

SysResult<void> remove_file_if_present(FileSystem& fs, const std::filesystem::path& path) {
  auto removed = fs.remove_file(path);
  if (!removed && removed.error().code == ENOENT) return {};
  return removed;
}

}  // namespace brimvale::platform
