#pragma once
// The mounted file systems with their mount points and the space left on each for an unprivileged
// writer, read from /proc/self/mountinfo and statvfs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace brimvale::platform {

struct MountedDisk {
  std::filesystem::path mount_point;
  std::uint64_t available_bytes = 0;

  bool operator==(const MountedDisk&) const = default;
};

// The mount points of a mountinfo text in its order, octal escapes ("\040") decoded.
[[nodiscard]] std::vector<std::filesystem::path> mount_points_of(std::string_view mountinfo);

// Every mount of this process with its available space; a mount statvfs cannot read is left out.
[[nodiscard]] Result<std::vector<MountedDisk>> list_mounted_disks();

// The system's temporary folder: $TMPDIR when it is set and absolute, else /tmp.
[[nodiscard]] std::filesystem::path temporary_folder();

}  // namespace brimvale::platform
