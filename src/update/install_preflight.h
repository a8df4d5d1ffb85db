#pragma once
// The checks an installation runs before it stops anything: the held package is still the one the
// user confirmed, newer than the running build and intact, and the disks can take the installation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/mounted_disks.h"
#include "update/release.h"
#include "util/result.h"

namespace brimvale::update {

inline constexpr std::uint64_t kInstallReserveBase = 134'217'728;  // 128 MiB

// The held candidate against the claimed copy and against its own answer accepted again, its version
// above the running one, then its bytes.
[[nodiscard]] Result<void> recheck_verified_package(const UpdateCandidate& held, const UpdateCandidate& claimed,
                                                    std::string_view bytes, std::string_view running_version,
                                                    std::string_view target, std::string_view installer_kind);

// Size first, then the SHA-256.
[[nodiscard]] Result<void> verify_package_bytes(const UpdateCandidate& candidate, std::string_view bytes);

// 2 × the executable + 8 × the package + 128 MiB, saturating.
[[nodiscard]] std::uint64_t install_disk_reserve(std::uint64_t executable_size, std::uint64_t package_size);

// The disk a path lies on: the longest mount point that is a leading part of it, component by
// component (the later of equals); none when no mount point is.
[[nodiscard]] const platform::MountedDisk* disk_of(std::span<const platform::MountedDisk> disks,
                                                   const std::filesystem::path& path);

// What the disk check reaches of the host.
struct InstallDiskHost {
  std::function<Result<std::vector<platform::MountedDisk>>()> mounted_disks = platform::list_mounted_disks;
  std::function<Result<std::filesystem::path>()> running_executable;
  std::function<std::filesystem::path()> temporary_folder = platform::temporary_folder;
};

// A write in the data folder, then the reserve against the disks of the data folder, the executable
// and the temporary folder.
[[nodiscard]] Result<void> check_install_disk_space(const InstallDiskHost& host, const std::filesystem::path& data_dir,
                                                    std::uint64_t package_size);

}  // namespace brimvale::update
