/*
 * Answers path questions through the error-code forms of std::filesystem, so a failed lookup
 * becomes a file type or a SystemError instead of an exception.
 */
#include "platform/program_fs.h"

#include <cerrno>
#include <system_error>

namespace brimvale::platform {
namespace {

// Links are followed, so a link to a folder counts as a folder. "app.exe" has no leading slash and
// gives not_found before the disk is touched.
std::filesystem::file_status status_of(std::string_view path) {
  if (!path.starts_with('/')) return std::filesystem::file_status(std::filesystem::file_type::not_found);
  std::error_code failure;
  return std::filesystem::status(std::filesystem::path(path), failure);
}

}  // namespace

bool LinuxProgramFs::exists(std::string_view path) const { return std::filesystem::exists(status_of(path)); }

bool LinuxProgramFs::is_file(std::string_view path) const { return std::filesystem::is_regular_file(status_of(path)); }

bool LinuxProgramFs::is_folder(std::string_view path) const { return std::filesystem::is_directory(status_of(path)); }

SysResult<std::string> LinuxProgramFs::canonical_path(std::string_view path) const {
  // The same error as for a missing file; canonical would resolve a relative text against the
  // working folder.
  if (!path.starts_with('/')) return std::unexpected(SystemError{ENOENT});
  std::error_code failure;
  auto resolved = std::filesystem::canonical(std::filesystem::path(path), failure);
  if (failure) return std::unexpected(SystemError{failure.value()});
  return resolved.string();
}

std::filesystem::path LinuxProgramFs::host_path(std::string_view path) const { return std::filesystem::path(path); }

}  // namespace brimvale::platform
