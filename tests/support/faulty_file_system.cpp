/*
 * Wraps the real Linux file system so that tests can make chosen calls fail and see which calls
 * were made. An override passes through enter, which records the step with its path or paths and
 * looks for a fault that claims it; when none fires, the call goes on to real_. Descriptor calls
 * find their path in opened_, which remember fills after a successful open and close empties.
 * close differs in order: it releases the descriptor first and injects afterwards. mutex_ guards
 * the calls, faults and descriptor paths, and is free again before real_ or a hook runs.
 */
#include "support/faulty_file_system.h"

#include <algorithm>

namespace brimvale::test {
namespace {

using platform::SystemError;

// Compares characters, not path components: the suffix "log" matches "/a/catalog" as well as
// "/a/log".
bool ends_with(const std::filesystem::path& path, const std::string& suffix) {
  return !path.empty() && path.native().ends_with(suffix);
}

// The empty suffix is tested first because ends_with rejects an empty path, and a fault without a
// suffix must also claim calls whose descriptor has no known path.
bool claims(const Fault& fault, const std::filesystem::path& path, const std::filesystem::path& second_path) {
  return fault.path_suffix.empty() || ends_with(path, fault.path_suffix) || ends_with(second_path, fault.path_suffix);
}

}  // namespace

// Includes calls that an injected fault stopped, since enter records a call before it looks at the
// faults.
std::size_t FaultyFileSystem::count(FsStep step) const {
  const std::scoped_lock lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count(calls_, step, &FsCall::step));
}

// Faults are tried in the order they were added, and the first that fires ends the search, so the
// counters of later ones stay untouched. With skip 1 and times 2, the first matching call passes,
// the second and third fail, and the fourth passes.
std::optional<SystemError> FaultyFileSystem::enter(FsStep step, const std::filesystem::path& path,
                                                   const std::filesystem::path& second_path) {
  const std::scoped_lock lock(mutex_);
  calls_.push_back({step, path, second_path});
  for (auto& fault : faults_) {
    if (fault.step != step || !claims(fault, path, second_path)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      // Passing over one fault does not let the call through yet: a later fault may still claim
      // it.
      continue;
    }
    // A spent fault stays in the list but no longer fires. A negative count is never decremented,
    // so it never reaches this state.
    if (fault.times == 0) continue;
    if (fault.times > 0) --fault.times;
    return SystemError{fault.error};
  }
  return std::nullopt;
}

// Returns a copy, so the path stays valid after the lock is gone and the entry erased. An unknown
// descriptor gives an empty path, and joining a name to that leaves the bare name.
std::filesystem::path FaultyFileSystem::path_of(platform::Fd fd) const {
  const std::scoped_lock lock(mutex_);
  const auto found = opened_.find(fd.value);
  return found == opened_.end() ? std::filesystem::path() : found->second;
}

platform::SysResult<platform::Fd> FaultyFileSystem::remember(platform::SysResult<platform::Fd> opened,
                                                             const std::filesystem::path& path) {
  const std::scoped_lock lock(mutex_);
  // Assigns rather than inserts, because the system reuses descriptor numbers and the newest path
  // must win. A failed open leaves the map as it was.
  if (opened) opened_[opened->value] = path;
  return opened;
}

// The arguments are evaluated before enter starts, so path_of has already released mutex_ when
// enter locks it; calling path_of under that lock would lock a std::mutex twice on one thread. The
// return leaves the method that uses the macro, and std::unexpected converts to its result type
// whatever the value type is.
#define BRIMVALE_FAULT_POINT(...)                                   \
  if (const auto injected = enter(__VA_ARGS__); injected.has_value()) \
  return std::unexpected(*injected)

platform::SysResult<platform::FileInfo> FaultyFileSystem::status(const std::filesystem::path& path) {
  BRIMVALE_FAULT_POINT(FsStep::Status, path);
  return real_.status(path);
}

platform::SysResult<platform::FileInfo> FaultyFileSystem::link_status(const std::filesystem::path& path) {
  BRIMVALE_FAULT_POINT(FsStep::LinkStatus, path);
  return real_.link_status(path);
}

platform::SysResult<std::filesystem::path> FaultyFileSystem::canonical(const std::filesystem::path& path) {
  BRIMVALE_FAULT_POINT(FsStep::Canonical, path);
  return real_.canonical(path);
}

platform::SysResult<void> FaultyFileSystem::make_directory(const std::filesystem::path& path, std::uint32_t mode) {
  BRIMVALE_FAULT_POINT(FsStep::MakeDirectory, path);
  return real_.make_directory(path, mode);
}

platform::SysResult<platform::Fd> FaultyFileSystem::create_file(const std::filesystem::path& path,
                                                                std::uint32_t mode) {
  BRIMVALE_FAULT_POINT(FsStep::CreateFile, path);
  return remember(real_.create_file(path, mode), path);
}

platform::SysResult<platform::Fd> FaultyFileSystem::open_directory(const std::filesystem::path& path) {
  BRIMVALE_FAULT_POINT(FsStep::OpenDirectory, path);
  return remember(real_.open_directory(path), path);
}

platform::SysResult<platform::Fd> FaultyFileSystem::open_directory_at(platform::Fd folder, const std::string& name) {
  // Built once for both the fault check and the record, so nested opens keep full paths: "b"
  // opened in a folder remembered as "/a" is remembered as "/a/b".
  const auto path = path_of(folder) / name;
  BRIMVALE_FAULT_POINT(FsStep::OpenDirectoryAt, path);
  return remember(real_.open_directory_at(folder, name), path);
}

platform::SysResult<std::size_t> FaultyFileSystem::write(platform::Fd file, std::string_view bytes) {
  BRIMVALE_FAULT_POINT(FsStep::Write, path_of(file));
  // substr stops at the end of the data, so a limit above the length changes nothing. With a limit
  // of 4, a 10-byte write passes on 4 bytes, and the caller has to send the rest itself.
  if (write_limit_) bytes = bytes.substr(0, *write_limit_);
  return real_.write(file, bytes);
}

platform::SysResult<void> FaultyFileSystem::sync(platform::Fd file) {
  BRIMVALE_FAULT_POINT(FsStep::Sync, path_of(file));
  return real_.sync(file);
}

platform::SysResult<void> FaultyFileSystem::close(platform::Fd file) {
  // The descriptor is released whatever is reported, as on Linux.
  const auto path = path_of(file);
  {
    // Erased before the real close: once the number is free, another thread may open a file under
    // it, and a later erase would drop that new entry.
    const std::scoped_lock lock(mutex_);
    opened_.erase(file.value);
  }
  auto closed = real_.close(file);
  // Checked only after the real close, so an injected error replaces the real result but leaks no
  // descriptor.
  BRIMVALE_FAULT_POINT(FsStep::Close, path);
  return closed;
}

platform::SysResult<platform::FileInfo> FaultyFileSystem::status_of(platform::Fd file) {
  BRIMVALE_FAULT_POINT(FsStep::StatusOf, path_of(file));
  return real_.status_of(file);
}

platform::SysResult<platform::FileInfo> FaultyFileSystem::link_status_at(platform::Fd folder,
                                                                         const std::string& name) {
  // The fault sees the folder's remembered path joined with the name, while the real call still
  // works relative to the descriptor.
  BRIMVALE_FAULT_POINT(FsStep::LinkStatusAt, path_of(folder) / name);
  return real_.link_status_at(folder, name);
}

platform::SysResult<std::vector<std::string>> FaultyFileSystem::list_directory(platform::Fd folder) {
  BRIMVALE_FAULT_POINT(FsStep::ListDirectory, path_of(folder));
  return real_.list_directory(folder);
}

platform::SysResult<void> FaultyFileSystem::set_mode(platform::Fd file, std::uint32_t mode) {
  BRIMVALE_FAULT_POINT(FsStep::SetMode, path_of(file));
  return real_.set_mode(file, mode);
}

platform::SysResult<void> FaultyFileSystem::set_mode_at(platform::Fd folder, const std::string& name,
                                                        std::uint32_t mode) {
  BRIMVALE_FAULT_POINT(FsStep::SetModeAt, path_of(folder) / name);
  return real_.set_mode_at(folder, name, mode);
}

platform::SysResult<void> FaultyFileSystem::rename(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  // Both paths are handed over, so a fault's suffix may match either the source or the
  // destination.
  BRIMVALE_FAULT_POINT(FsStep::Rename, from, to);
  // Runs without the lock, so the hook may call back into this object, for example to read
  // calls(). A rename stopped by a fault never gets here.
  if (before_rename_) before_rename_(from, to);
  return real_.rename(from, to);
}

platform::SysResult<void> FaultyFileSystem::link(const std::filesystem::path& existing,
                                                 const std::filesystem::path& new_name) {
  BRIMVALE_FAULT_POINT(FsStep::Link, existing, new_name);
  return real_.link(existing, new_name);
}

platform::SysResult<void> FaultyFileSystem::remove_file(const std::filesystem::path& path) {
  BRIMVALE_FAULT_POINT(FsStep::RemoveFile, path);
  return real_.remove_file(path);
}

platform::SysResult<void> FaultyFileSystem::remove_file_at(platform::Fd folder, const std::string& name) {
  BRIMVALE_FAULT_POINT(FsStep::RemoveFileAt, path_of(folder) / name);
  return real_.remove_file_at(folder, name);
}

platform::SysResult<void> FaultyFileSystem::remove_directory_at(platform::Fd folder, const std::string& name) {
  BRIMVALE_FAULT_POINT(FsStep::RemoveDirectoryAt, path_of(folder) / name);
  return real_.remove_directory_at(folder, name);
}

platform::SysResult<std::string> FaultyFileSystem::read_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes) {
  BRIMVALE_FAULT_POINT(FsStep::ReadFile, path);
  // The read is already recorded at this point, and what the hook writes to the file is what the
  // real read then finds.
  if (before_read_) before_read_(path);
  return real_.read_file(path, max_bytes);
}

#undef BRIMVALE_FAULT_POINT

}  // namespace brimvale::test
