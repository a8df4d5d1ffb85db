/*
 * Answers file queries about Windows-style drive paths from a directory tree on the host. Queries
 * pass through mapped(), which turns a drive path into a host path; canonical_path() also goes
 * back through drive_path_of() once the host has resolved links.
 */
#include "support/windows_like_program_fs.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace brimvale::testing {
namespace {

constexpr std::string_view kLongPathPrefix = "\\\\?\\";

}  // namespace

std::optional<std::filesystem::path> WindowsLikeProgramFs::mapped(std::string_view path) const {
  if (path.starts_with(kLongPathPrefix)) path.remove_prefix(kLongPathPrefix.size());
  // A letter, a colon and a separator are required, so "C:", relative paths and share paths map to
  // nothing.
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return std::nullopt;
  std::filesystem::path out = root_ / std::string(1, path[0]);
  std::string part;
  for (const char c : path.substr(3)) {
    if (c == '\\' || c == '/') {
      // Empty parts are dropped: doubled and trailing separators vanish, and "C:\" gives root/C.
      if (!part.empty()) out /= part;
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out /= part;
  return out;
}

std::filesystem::path WindowsLikeProgramFs::make_file(std::string_view drive_path, std::string_view bytes) const {
  // The path must be one mapped() accepts, as the result is dereferenced unchecked.
  const auto host = *mapped(drive_path);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << bytes;
  return host;
}

std::filesystem::path WindowsLikeProgramFs::make_folder(std::string_view drive_path) const {
  const auto host = *mapped(drive_path);
  std::filesystem::create_directories(host);
  return host;
}

// Purely lexical, so `host` must be spelled with the same prefix as root_. A path outside the tree
// starts with ".." and gives none, while root/C becomes "C:" and then gains its backslash.
std::optional<std::string> WindowsLikeProgramFs::drive_path_of(const std::filesystem::path& host) const {
  const auto relative = host.lexically_relative(root_);
  if (relative.empty() || relative.begin()->string().size() != 1) return std::nullopt;
  std::string out = relative.begin()->string() + ":";
  for (auto it = std::next(relative.begin()); it != relative.end(); ++it) out += "\\" + it->string();
  if (out.size() == 2) out += "\\";
  return out;
}

bool WindowsLikeProgramFs::exists(std::string_view path) const {
  const auto host = mapped(path);
  // Taking an error code makes a failed lookup answer false instead of throwing.
  std::error_code failure;
  return host && std::filesystem::exists(*host, failure);
}

bool WindowsLikeProgramFs::is_file(std::string_view path) const {
  const auto host = mapped(path);
  std::error_code failure;
  return host && std::filesystem::is_regular_file(*host, failure);
}

bool WindowsLikeProgramFs::is_folder(std::string_view path) const {
  const auto host = mapped(path);
  std::error_code failure;
  return host && std::filesystem::is_directory(*host, failure);
}

platform::SysResult<std::string> WindowsLikeProgramFs::canonical_path(std::string_view path) const {
  const auto host = mapped(path);
  if (!host) return std::unexpected(platform::SystemError{ENOENT});
  std::error_code failure;
  const auto resolved = std::filesystem::canonical(*host, failure);
  if (failure) return std::unexpected(platform::SystemError{failure.value()});
  auto drive = drive_path_of(resolved);
  // A link that leads out of the tree has no drive path and fails with EXDEV.
  if (!drive) return std::unexpected(platform::SystemError{EXDEV});
  // The share is looked up by the drive of the resolved file, not the one asked for. Dropping the
  // two characters of "S:" turns "S:\a.exe" into "\\server\share\a.exe".
  if (const auto share = shares_.find((*drive)[0]); share != shares_.end()) return share->second + drive->substr(2);
  return std::string(kLongPathPrefix) + *drive;
}

std::filesystem::path WindowsLikeProgramFs::host_path(std::string_view path) const {
  // A path that is not a drive path is passed through as it stands.
  return mapped(path).value_or(std::filesystem::path(path));
}

}  // namespace brimvale::testing
