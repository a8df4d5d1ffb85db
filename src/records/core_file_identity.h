#pragma once
// The identity of the core's executable file, which decides whether a cached core version still
// belongs to it. Kept in memory only.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brimvale {

struct CoreFileIdentity {
  // The members are declared in the order they are compared: the cheap size first, then the path
  // (component by component, as std::filesystem::path compares), the two file times (equal only when
  // both are absent or both present and the same), and the volume and file index, so a copy with the
  // same size and times on another volume is another file.
  std::uint64_t size = 0;
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> created;
  std::optional<std::filesystem::file_time_type> modified;
  std::uint32_t volume_serial = 0;
  std::uint32_t file_index_high = 0;
  std::uint32_t file_index_low = 0;

  bool operator==(const CoreFileIdentity&) const = default;
};

}  // namespace brimvale
