#include "config/core_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/file_names.h"

namespace brimvale::profiles {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on links followed while opening one path.
constexpr int kLinkLimit = 40;

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal())
    if (!part.empty()) parts.push_back(part.string());
  return parts;
}

// Whether `path` is `folder` or lies inside it by name, comparing names as the file system does.
bool lies_within_by_name(const fs::path& path, const fs::path& folder) {
  const auto inner = components(path);
  const auto outer = components(folder);
  if (outer.empty() || inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (!platform::same_file_name(inner[i], outer[i])) return false;
  return true;
}

bool names_proc(const fs::path& path) {
  const auto parts = components(path);
  return parts.size() >= 2 && parts[0] == "/" && parts[1] == "proc";
}

// Whether `folder` is `path` or one of the folders above it, by device and inode.
bool lies_within_by_identity(fs::path path, const fs::path& folder) {
  while (true) {
    std::error_code missing;
    if (fs::equivalent(path, folder, missing)) return true;
    const fs::path parent = path.parent_path();
    if (parent == path || parent.empty()) return false;
    path = parent;
  }
}

struct FollowedPath {
  fs::path path;
  bool through_proc = false;
};

// The absolute path `start` with its links followed one component at a time, as the kernel does,
// until a component does not exist or cannot be read; the rest is joined as written.
FollowedPath follow_links(const fs::path& start) {
  std::vector<std::string> pending;
  for (const auto& part : start.relative_path()) pending.insert(pending.begin(), part.string());
  FollowedPath followed{start.root_path().empty() ? fs::path("/") : start.root_path()};
  bool existing = true;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      followed.path = followed.path.parent_path();
      continue;
    }
    const fs::path next = followed.path / part;
    followed.path = next;
    if (!existing) continue;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(next, error);
    if (error || !fs::exists(status)) {
      existing = false;
      continue;
    }
    if (names_proc(next)) followed.through_proc = true;
    if (!fs::is_symlink(status)) continue;
    const fs::path target = fs::read_symlink(next, error);
    if (error || ++links > kLinkLimit) {
      existing = false;
      continue;
    }
    followed.path = target.is_absolute() ? fs::path("/") : next.parent_path();
    std::vector<std::string> target_parts;
    for (const auto& target_part : target.relative_path()) target_parts.push_back(target_part.string());
    pending.insert(pending.end(), target_parts.rbegin(), target_parts.rend());
  }
  return followed;
}

}  // namespace

fs::path resolve_core_path(std::string_view path, const fs::path& home) {
  const fs::path written{std::string(path)};
  if (written.is_absolute()) return written;
  return (home / written).lexically_normal();
}

PathReach core_path_reach(std::string_view path, const CoreHome& home) {
  const fs::path resolved = resolve_core_path(path, home.home);
  const FollowedPath followed = follow_links(resolved);
  if (names_proc(resolved) || followed.through_proc) return PathReach::Proc;
  if (lies_within_by_name(resolved, home.data_dir) || lies_within_by_name(followed.path, home.data_dir) ||
      lies_within_by_identity(followed.path, home.data_dir))
    return PathReach::DataFolder;
  return PathReach::Elsewhere;
}

}  // namespace brimvale::profiles
