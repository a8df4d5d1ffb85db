#pragma once
// A FileSystem over the real one whose every step can be made to fail with a chosen error number.
// Tests run as root in CI, where permissions cannot make a write fail; this double can. It also
// records each call, so a test can tell whether a walk or a write happened at all. One thread only.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux_file_system.h"

namespace brimvale::test {

enum class FsStep : std::uint8_t {
  Status,
  LinkStatus,
  Canonical,
  MakeDirectory,
  CreateFile,
  OpenDirectory,
  OpenDirectoryAt,
  Write,
  Sync,
  Close,
  StatusOf,
  LinkStatusAt,
  ListDirectory,
  SetMode,
  SetModeAt,
  Rename,
  Link,
  RemoveFile,
  ReadFile,
  RemoveFileAt,
  RemoveDirectoryAt,
};

// Fails calls of `step` whose path ends with `path_suffix` (any path of the call; descriptor steps
// use the path the descriptor was opened with; empty matches every call). The first `skip` matching
// calls pass, the next `times` fail (a negative `times` fails all of them).
struct Fault {
  FsStep step;
  int error = EIO;
  std::string path_suffix = {};
  int skip = 0;
  int times = 1;
};

struct FsCall {
  FsStep step;
  std::filesystem::path path;
  std::filesystem::path second_path;  // the destination of a rename or link
};

// The application calls it from several threads at once: its records are kept under one lock.
class FaultyFileSystem final : public platform::FileSystem {
 public:
  void add_fault(Fault fault) {
    const std::scoped_lock lock(mutex_);
    faults_.push_back(std::move(fault));
  }
  // The disk works again: no fault, limit or hook is left.
  void clear_faults() {
    const std::scoped_lock lock(mutex_);
    faults_.clear();
    write_limit_.reset();
    before_read_ = nullptr;
    before_rename_ = nullptr;
  }
  // Runs before every read of a whole file, so a test can play another program writing in between.
  void before_read_file(std::function<void(const std::filesystem::path&)> hook) { before_read_ = std::move(hook); }
  // Runs before every rename, with its source and destination, so a test can stop a writer there.
  void before_rename(std::function<void(const std::filesystem::path&, const std::filesystem::path&)> hook) {
    before_rename_ = std::move(hook);
  }
  // Each write takes at most `bytes` bytes, as a write interrupted by a signal may.
  void limit_writes_to(std::size_t bytes) { write_limit_ = bytes; }

  [[nodiscard]] std::vector<FsCall> calls() const {
    const std::scoped_lock lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(FsStep step) const;

  platform::SysResult<platform::FileInfo> status(const std::filesystem::path& path) override;
  platform::SysResult<platform::FileInfo> link_status(const std::filesystem::path& path) override;
  platform::SysResult<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  platform::SysResult<void> make_directory(const std::filesystem::path& path, std::uint32_t mode) override;
  platform::SysResult<platform::Fd> create_file(const std::filesystem::path& path, std::uint32_t mode) override;
  platform::SysResult<platform::Fd> open_directory(const std::filesystem::path& path) override;
  platform::SysResult<platform::Fd> open_directory_at(platform::Fd folder, const std::string& name) override;
  platform::SysResult<std::size_t> write(platform::Fd file, std::string_view bytes) override;
  platform::SysResult<void> sync(platform::Fd file) override;
  platform::SysResult<void> close(platform::Fd file) override;
  platform::SysResult<platform::FileInfo> status_of(platform::Fd file) override;
  platform::SysResult<platform::FileInfo> link_status_at(platform::Fd folder, const std::string& name) override;
  platform::SysResult<std::vector<std::string>> list_directory(platform::Fd folder) override;
  platform::SysResult<void> set_mode(platform::Fd file, std::uint32_t mode) override;
  platform::SysResult<void> set_mode_at(platform::Fd folder, const std::string& name, std::uint32_t mode) override;
  platform::SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  platform::SysResult<void> link(const std::filesystem::path& existing,
                                 const std::filesystem::path& new_name) override;
  platform::SysResult<void> remove_file(const std::filesystem::path& path) override;
  platform::SysResult<void> remove_file_at(platform::Fd folder, const std::string& name) override;
  platform::SysResult<void> remove_directory_at(platform::Fd folder, const std::string& name) override;
  platform::SysResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) override;

 private:
  // Records the call and returns the error of the first fault that claims it.
  std::optional<platform::SystemError> enter(FsStep step, const std::filesystem::path& path,
                                             const std::filesystem::path& second_path = {});
  std::filesystem::path path_of(platform::Fd fd) const;
  platform::SysResult<platform::Fd> remember(platform::SysResult<platform::Fd> opened,
                                             const std::filesystem::path& path);

  platform::LinuxFileSystem real_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<FsCall> calls_;
  std::map<int, std::filesystem::path> opened_;
  std::optional<std::size_t> write_limit_;
  std::function<void(const std::filesystem::path&)> before_read_;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> before_rename_;
};

}  // namespace brimvale::test
