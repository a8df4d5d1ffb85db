/*
 * Offers file operations in two forms: some take a whole path, others an open descriptor, alone or
 * with a name inside that folder. A descriptor comes from create_file, open_directory or
 * open_directory_at, goes to calls such as write, status_of or list_directory, and is given back
 * through close. Failures come back as SysResult values.
 */
#pragma once
// The file system of the machine, through POSIX calls. It holds no state: one object serves every
// thread, and the application makes it once and hands it to the stores.

#include "platform/file_system.h"

namespace brimvale::platform {

class LinuxFileSystem final : public FileSystem {
 public:
  SysResult<FileInfo> status(const std::filesystem::path& path) override;
  SysResult<FileInfo> link_status(const std::filesystem::path& path) override;
  SysResult<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  SysResult<void> make_directory(const std::filesystem::path& path, std::uint32_t mode) override;
  SysResult<Fd> create_file(const std::filesystem::path& path, std::uint32_t mode) override;
  SysResult<Fd> open_directory(const std::filesystem::path& path) override;
  SysResult<Fd> open_directory_at(Fd folder, const std::string& name) override;
  SysResult<std::size_t> write(Fd file, std::string_view bytes) override;
  // A successful POSIX write may leave the bytes in the kernel's cache, so content that must
  // survive a crash needs this call before a rename publishes it.
  SysResult<void> sync(Fd file) override;
  SysResult<void> close(Fd file) override;
  SysResult<FileInfo> status_of(Fd file) override;
  SysResult<FileInfo> link_status_at(Fd folder, const std::string& name) override;
  SysResult<std::vector<std::string>> list_directory(Fd folder) override;
  SysResult<void> set_mode(Fd file, std::uint32_t mode) override;
  SysResult<void> set_mode_at(Fd folder, const std::string& name, std::uint32_t mode) override;
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  // POSIX link fails when the new name is taken, while rename replaces an existing target, so the
  // two are not interchangeable.
  SysResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& new_name) override;
  SysResult<void> remove_file(const std::filesystem::path& path) override;
  SysResult<void> remove_file_at(Fd folder, const std::string& name) override;
  SysResult<void> remove_directory_at(Fd folder, const std::string& name) override;
  SysResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) override;
};

}  // namespace brimvale::platform
