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

}  // namespace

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
