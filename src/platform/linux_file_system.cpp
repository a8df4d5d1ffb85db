/*
 * Carries out the file operations through Linux system and C library calls and turns each outcome
 * into a value or the errno it left. The helpers at the top take the raw return value, so most
 * methods are one call and one conversion. Opened descriptors go out as plain numbers that the
 * caller must close, while listing a folder and reading a file release the descriptors they open
 * themselves. An interrupted call is reported as EINTR, except for the reads in read_file, which
 * are repeated.
 */
#include "platform/linux_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace brimvale::platform {
namespace {

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::unexpected<SystemError> last_error() { return std::unexpected(SystemError{errno}); }

SysResult<void> check(int rc) {
  if (rc != 0) return last_error();
  return {};
}

FileInfo info_from(const struct stat& st) {
  // An entry matching none of the tests below, such as a FIFO, a socket or a device, keeps the
  // default kind Other.
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::Symlink;
  }
  // Drops the file type bits: a mode of 0100644 becomes 0644, while set-user-ID, set-group-ID and
  // sticky bits stay.
  info.permissions = st.st_mode & 07777;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.link_count = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

SysResult<FileInfo> stat_result(int rc, const struct stat& st) {
  if (rc != 0) return last_error();
  return info_from(st);
}

SysResult<Fd> fd_result(int fd) {
  if (fd < 0) return last_error();
  return Fd{fd};
}

// Closes at every way out of read_file. The returned error has already copied errno by then, so a
// close cannot change what is reported.
struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() { ::close(fd); }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

SysResult<FileInfo> LinuxFileSystem::status(const std::filesystem::path& path) {
  struct stat st{};
  const int rc = ::stat(path.c_str(), &st);
  return stat_result(rc, st);
}

SysResult<FileInfo> LinuxFileSystem::link_status(const std::filesystem::path& path) {
  struct stat st{};
  const int rc = ::lstat(path.c_str(), &st);
  return stat_result(rc, st);
}

SysResult<std::filesystem::path> LinuxFileSystem::canonical(const std::filesystem::path& path) {
  // Given no buffer, realpath allocates one with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return last_error();
  return std::filesystem::path(resolved.get());
}

SysResult<void> LinuxFileSystem::make_directory(const std::filesystem::path& path, std::uint32_t mode) {
  return check(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

SysResult<Fd> LinuxFileSystem::create_file(const std::filesystem::path& path, std::uint32_t mode) {
  // O_EXCL turns a taken name into EEXIST instead of opening what is there. The umask may still
  // clear bits of `mode`; set_mode applies them exactly.
  return fd_result(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode)));
}

SysResult<Fd> LinuxFileSystem::open_directory(const std::filesystem::path& path) {
  return fd_result(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

SysResult<Fd> LinuxFileSystem::open_directory_at(Fd folder, const std::string& name) {
  // O_NOFOLLOW guards the last component alone, so `name` has to be a single entry name for links
  // to be refused throughout.
  return fd_result(::openat(folder.value, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

SysResult<std::size_t> LinuxFileSystem::write(Fd file, std::string_view bytes) {
  const ssize_t written = ::write(file.value, bytes.data(), bytes.size());
  if (written < 0) return last_error();
  return static_cast<std::size_t>(written);
}

SysResult<void> LinuxFileSystem::sync(Fd file) { return check(::fsync(file.value)); }

SysResult<void> LinuxFileSystem::close(Fd file) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return check(::close(file.value));
}

SysResult<FileInfo> LinuxFileSystem::status_of(Fd file) {
  struct stat st{};
  const int rc = ::fstat(file.value, &st);
  return stat_result(rc, st);
}

SysResult<FileInfo> LinuxFileSystem::link_status_at(Fd folder, const std::string& name) {
  struct stat st{};
  const int rc = ::fstatat(folder.value, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return stat_result(rc, st);
}

SysResult<std::vector<std::string>> LinuxFileSystem::list_directory(Fd folder) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate of ours.
  const int copy = ::fcntl(folder.value, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  // The duplicate shares its read position with `folder`, so the stream is rewound before use;
  // otherwise a second listing of the same descriptor would start where the first ended.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    // Saved first, because the close may overwrite errno.
    const int error = errno;
    ::close(copy);
    return std::unexpected(SystemError{error});
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A failure midway discards the names gathered so far, so a caller never takes a partial
      // list for the whole folder.
      if (errno != 0) return last_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

SysResult<void> LinuxFileSystem::set_mode(Fd file, std::uint32_t mode) {
  return check(::fchmod(file.value, static_cast<mode_t>(mode)));
}

SysResult<void> LinuxFileSystem::set_mode_at(Fd folder, const std::string& name, std::uint32_t mode) {
  // With AT_SYMLINK_NOFOLLOW a link is refused (EOPNOTSUPP) rather than its target changed.
  return check(::fchmodat(folder.value, name.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW));
}

SysResult<void> LinuxFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return check(::rename(from.c_str(), to.c_str()));
}

SysResult<void> LinuxFileSystem::link(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  // Flag 0 leaves a symbolic link at `existing` unfollowed; AT_SYMLINK_FOLLOW would link its
  // target instead.
  return check(::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), 0));
}

SysResult<void> LinuxFileSystem::remove_file(const std::filesystem::path& path) {
  return check(::unlink(path.c_str()));
}

SysResult<void> LinuxFileSystem::remove_file_at(Fd folder, const std::string& name) {
  return check(::unlinkat(folder.value, name.c_str(), 0));
}

SysResult<void> LinuxFileSystem::remove_directory_at(Fd folder, const std::string& name) {
  return check(::unlinkat(folder.value, name.c_str(), AT_REMOVEDIR));
}

SysResult<std::string> LinuxFileSystem::read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Opened without waiting: a FIFO at the name would hold a plain open until a writer comes, perhaps
  // for ever. The kind is checked on what was opened, so nothing swapped in afterwards is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  const DescriptorCloser closer{fd};

  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(SystemError{kNotRegularFileError});
  std::string bytes;
  if (st.st_size > 0) {
    // The size is just a hint for the allocation: the loop below reads until the end or the limit,
    // so a file that grows, shrinks or reports size 0 is still read correctly.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  while (bytes.size() < max_bytes) {
    const std::size_t offset = bytes.size();
    // With max_bytes 100000 and full reads, the first asks for 65536 bytes and the second for
    // 34464, so the limit is never passed.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max_bytes - offset));
    bytes.resize(offset + want);
    const ssize_t got = ::read(fd, bytes.data() + offset, want);
    // Cuts the buffer back to what arrived. A failed read counts as 0 bytes, so after EINTR the
    // next round resumes at the same offset.
    bytes.resize(offset + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) break;
    if (got < 0 && errno != EINTR) return last_error();
  }
  return bytes;
}

}  // namespace brimvale::platform
