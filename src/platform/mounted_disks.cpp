/*
 * Lists mounted file systems with their free space and picks the temporary folder.
 * list_mounted_disks reads the kernel's table whole, lets mount_points_of cut the paths out of it,
 * then asks statvfs about each one. The parsing works on plain text and touches no file system.
 */
#include "platform/mounted_disks.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brimvale::platform {

namespace {

std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  for (std::size_t at = 0; at < field.size(); ++at) {
    // The length test comes first so the three digits can be read. A first digit of at most 3
    // keeps the value within one byte; a backslash that starts no such escape is copied as it is.
    if (field[at] == '\\' && field.size() - at >= 4 && field[at + 1] >= '0' && field[at + 1] <= '3' && field[at + 2] >= '0' &&
        field[at + 2] <= '7' && field[at + 3] >= '0' && field[at + 3] <= '7') {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. The loop's own step skips the fourth character.
      out += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
      at += 3;
    } else {
      out += field[at];
    }
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> mount_points_of(std::string_view mountinfo) {
  std::vector<std::filesystem::path> points;
  while (!mountinfo.empty()) {
    const auto end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    // A last line without a newline has end equal to the size, so the step past the newline is
    // clamped.
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the fifth field.
    std::size_t field_start = 0;
    // Each round moves past one space. In the line above, field_start goes 3, 6, 11, 17, where
    // "/mnt/parent" begins.
    for (int field = 0; field < 4 && field_start != std::string_view::npos; ++field) {
      field_start = line.find(' ', field_start);
      if (field_start != std::string_view::npos) ++field_start;
    }
    // Lines with fewer than five fields, blank ones included, are skipped.
    if (field_start == std::string_view::npos || field_start >= line.size()) continue;
    const auto field_end = std::min(line.find(' ', field_start), line.size());
    points.emplace_back(decode_octal_escapes(line.substr(field_start, field_end - field_start)));
  }
  return points;
}

Result<std::vector<MountedDisk>> list_mounted_disks() {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return fail(AppError::io(std::string("/proc/self/mountinfo: ") + std::strerror(errno)));
  std::ostringstream text;
  text << file.rdbuf();
  std::vector<MountedDisk> disks;
  for (auto& point : mount_points_of(text.str())) {
    struct statvfs info {};
    if (::statvfs(point.c_str(), &info) != 0) continue;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. Widening first
    // keeps the product in 64 bits.
    disks.push_back(MountedDisk{.mount_point = std::move(point),
                                .available_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize});
  }
  return disks;
}

std::filesystem::path temporary_folder() {
  const char* variable = std::getenv("TMPDIR");
  // Testing the first character also rejects an empty value.
  if (variable != nullptr && variable[0] == '/') return std::filesystem::path(variable);
  return "/tmp";
}

}  // namespace brimvale::platform
