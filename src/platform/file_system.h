#pragma once
// The file operations of the stores, behind one interface so that a test can make any single step
// fail. Failures come back as the system's error number; deciding what "missing" means is the
// caller's business (SystemError::is_missing).
//
// Descriptors handed out by a FileSystem belong to it: only that object may use or close them.
// Operations named `..._at` work on a name inside an opened folder and never follow a symbolic link,
// so a walk over a tree cannot be redirected out of it between looking at an entry and using it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_error.h"

namespace brimvale::platform {

// Owner-only modes: the data folder holds the controller secret and subscription tokens.
inline constexpr std::uint32_t kPrivateFolderMode = 0700;
inline constexpr std::uint32_t kPrivateFileMode = 0600;

// What read_file reports for an entry that is neither a regular file nor a folder.
inline constexpr int kNotRegularFileError = EINVAL;

struct Fd {
  int value = -1;
};

enum class FileKind : std::uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint32_t permissions = 0;  // the 07777 bits of the mode
  std::uint64_t size = 0;
  std::uint64_t link_count = 1;  // the names the entry has; a file with more may be someone else's too
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Metadata of `path`, following links.
  [[nodiscard]] virtual SysResult<FileInfo> status(const std::filesystem::path& path) = 0;
  // Metadata of `path` itself: a symbolic link reports FileKind::Symlink.
  [[nodiscard]] virtual SysResult<FileInfo> link_status(const std::filesystem::path& path) = 0;
  // The absolute form of `path` with every link resolved; the path must exist.
  [[nodiscard]] virtual SysResult<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;

  // One folder whose parent exists; EEXIST when the name is taken by anything.
  [[nodiscard]] virtual SysResult<void> make_directory(const std::filesystem::path& path, std::uint32_t mode) = 0;
  // A new file opened for writing; EEXIST when the name is taken (a link at the name included).
  [[nodiscard]] virtual SysResult<Fd> create_file(const std::filesystem::path& path, std::uint32_t mode) = 0;
  // A folder opened for listing and syncing, following links on the way.
  [[nodiscard]] virtual SysResult<Fd> open_directory(const std::filesystem::path& path) = 0;
  // The folder `name` inside `folder`; a link at `name` is refused (ELOOP or ENOTDIR).
  [[nodiscard]] virtual SysResult<Fd> open_directory_at(Fd folder, const std::string& name) = 0;

  // Writes a prefix of `bytes` and returns its length (which may be short).
  [[nodiscard]] virtual SysResult<std::size_t> write(Fd file, std::string_view bytes) = 0;
  // Forces what was written to the storage device.
  [[nodiscard]] virtual SysResult<void> sync(Fd file) = 0;
  // Releases the descriptor even when it reports a failure.
  [[nodiscard]] virtual SysResult<void> close(Fd file) = 0;

  // Metadata of the opened file or folder.
  [[nodiscard]] virtual SysResult<FileInfo> status_of(Fd file) = 0;
  // Metadata of `name` inside `folder`, not following a link.
  [[nodiscard]] virtual SysResult<FileInfo> link_status_at(Fd folder, const std::string& name) = 0;
  // The entry names of the folder without "." and "..", in the order the system gives them.
  [[nodiscard]] virtual SysResult<std::vector<std::string>> list_directory(Fd folder) = 0;
  [[nodiscard]] virtual SysResult<void> set_mode(Fd file, std::uint32_t mode) = 0;
  // The mode of `name` inside `folder`; a link there is refused, its target never changed.
  [[nodiscard]] virtual SysResult<void> set_mode_at(Fd folder, const std::string& name, std::uint32_t mode) = 0;

  // Moves `from` to `to`, atomically replacing a file already at `to`.
  [[nodiscard]] virtual SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A second name for `existing` (a link there is linked itself, not followed); EEXIST when taken.
  [[nodiscard]] virtual SysResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& new_name) = 0;
  [[nodiscard]] virtual SysResult<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes the entry `name` inside `folder` that is not a folder; a link there is removed itself.
  [[nodiscard]] virtual SysResult<void> remove_file_at(Fd folder, const std::string& name) = 0;
  // Removes the empty folder `name` inside `folder`; a link there is refused (ENOTDIR).
  [[nodiscard]] virtual SysResult<void> remove_directory_at(Fd folder, const std::string& name) = 0;
  // The first `max_bytes` bytes of the file (all of it when shorter), following links. Only a regular
  // file is read, and nothing waits for a writer: a folder is EISDIR, any other kind of entry (a FIFO,
  // a socket, a device) kNotRegularFileError.
  [[nodiscard]] virtual SysResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) = 0;
};

// Closes its descriptor through the owning FileSystem when it goes out of scope. Call close() where
// the outcome matters (a file just written); the destructor drops a failure.
class ScopedFd {
 public:
  ScopedFd(FileSystem& fs, Fd fd) : fs_(&fs), fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fs_(other.fs_), fd_(std::exchange(other.fd_, Fd{})) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&&) = delete;
  ~ScopedFd();

  [[nodiscard]] Fd get() const { return fd_; }
  [[nodiscard]] SysResult<void> close();

 private:
  FileSystem* fs_;
  Fd fd_;
};

// Creates `path` and every missing ancestor with `mode`; folders already there are kept as they are.
// Something other than a folder at one of the names fails with EEXIST.
[[nodiscard]] SysResult<void> make_directories(FileSystem& fs, const std::filesystem::path& path, std::uint32_t mode);

// Removes whatever is at `path` with everything inside it, never following a symbolic link: a link
// anywhere in the tree, the last component of `path` included, is removed itself and its target is
// left alone. The first failure ends the removal, leaving what was not yet removed in place.
[[nodiscard]] SysResult<void> remove_tree(FileSystem& fs, const std::filesystem::path& path);

// Removes the file at `path`; a name that is already gone is no failure.
[[nodiscard]] SysResult<void> remove_file_if_present(FileSystem& fs, const std::filesystem::path& path);

}  // namespace brimvale::platform
