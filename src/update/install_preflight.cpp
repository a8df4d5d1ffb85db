/*
 * Runs the checks that must pass before an installation stops anything. One path accepts the held
 * candidate's own answer again, compares versions, compares the held candidate with the claimed
 * and the rebuilt one, and ends with the package bytes. The other creates a file in the data
 * folder and then measures free space against a reserve. Both report through Result, and the one
 * file created is removed when the check returns.
 */
#include "update/install_preflight.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <system_error>

#include "util/hex.h"
#include "util/random.h"
#include "util/sha256.h"

namespace brimvale::update {

namespace {

constexpr std::string_view kNotNewer = "此安装包不是更新版本，请重新检查更新；未执行安装";
constexpr std::string_view kChanged = "待安装版本或平台信息已变化，请重新检查更新；未执行安装";
constexpr std::string_view kSizeDiffers = "更新包大小与清单不符，请重新下载；未执行安装";
constexpr std::string_view kDigestDiffers = "更新包 SHA-256 校验失败，请重新下载；未执行安装";
constexpr std::string_view kNotWritable = "更新目录不可写；尚未停止代理，请检查磁盘权限";
constexpr std::string_view kNoRoom = "安装预留空间不足；请清理磁盘后重试，尚未停止代理";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The factor must not be zero because it divides the maximum; the callers here pass 2 and 8.
std::uint64_t saturating_times(std::uint64_t a, std::uint64_t factor) {
  return a > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                : a * factor;
}

bool same_release(const UpdateCandidate& a, const UpdateCandidate& b) {
  return a.version == b.version && a.platform_key == b.platform_key && a.digest == b.digest &&
         a.answer.signature == b.answer.signature && a.download_url == b.download_url;
}

// A file of a name of its own in `folder`, removed when the check ends.
class ProbeFile {
 public:
  explicit ProbeFile(const std::filesystem::path& folder) {
    // O_EXCL makes the open fail on a name already taken, so an existing file is neither opened
    // here nor unlinked later; another random name is then tried. A folder that takes no files
    // uses up all eight attempts and leaves fd_ negative.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
      path_ = folder / (".tmp" + random_alphanumeric(6));
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
  }
  ~ProbeFile() {
    // With no descriptor the file at path_ is not ours, so it must not be unlinked.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  [[nodiscard]] bool made() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

Result<void> recheck_verified_package(const UpdateCandidate& held, const UpdateCandidate& claimed,
                                      std::string_view bytes, std::string_view running_version,
                                      std::string_view target, std::string_view installer_kind) {
  // Accepting the held answer again derives the platform key, digest and download URL afresh, so a
  // field altered since the first acceptance shows up as a difference below.
  const UpdateCandidate rebuilt = TRY(accept_release_manifest(held.answer, held.source, target, installer_kind));
  const StableVersion running = TRY(parse_stable_version(running_version));
  // An equal version is refused too: 1.4.0 over a running 1.4.0 stops here.
  if (!(held.version > running)) return fail(AppError::update(std::string(kNotNewer)));
  // The source and package URL are compared only with the claimed copy, since the rebuilt
  // candidate takes both from the held one.
  if (!same_release(held, claimed) || held.source != claimed.source ||
      held.answer.package_url != claimed.answer.package_url || !same_release(held, rebuilt))
    return fail(AppError::update(std::string(kChanged)));
  return verify_package_bytes(held, bytes);
}

Result<void> verify_package_bytes(const UpdateCandidate& candidate, std::string_view bytes) {
  // A truncated download is caught here without hashing it, and gets a message of its own.
  if (bytes.size() != candidate.digest.size) return fail(AppError::update(std::string(kSizeDiffers)));
  if (sha256_hex(bytes) != to_hex(candidate.digest.sha256)) return fail(AppError::update(std::string(kDigestDiffers)));
  return {};
}

std::uint64_t install_disk_reserve(std::uint64_t executable_size, std::uint64_t package_size) {
  // For a 50 MiB executable and a 20 MiB package this gives 100 + 160 + 128 = 388 MiB. Saturation
  // keeps a huge size from wrapping round to a small reserve.
  return saturating_add(saturating_add(saturating_times(executable_size, 2), saturating_times(package_size, 8)),
                        kInstallReserveBase);
}

const platform::MountedDisk* disk_of(std::span<const platform::MountedDisk> disks, const std::filesystem::path& path) {
  const platform::MountedDisk* found = nullptr;
  for (const platform::MountedDisk& disk : disks) {
    // Whole components are compared, so "/data" leads "/data/app" but not "/database". The result
    // points into `disks`, which must outlive it.
    auto point = disk.mount_point.begin();
    auto part = path.begin();
    for (; point != disk.mount_point.end() && part != path.end() && *point == *part; ++point, ++part) {
    }
    // A trailing separator leaves an empty last component of the mount point.
    const bool leads = point == disk.mount_point.end() || (point->empty() && std::next(point) == disk.mount_point.end());
    if (!leads) continue;
    if (found == nullptr || disk.mount_point.native().size() >= found->mount_point.native().size()) found = &disk;
  }
  return found;
}

Result<void> check_install_disk_space(const InstallDiskHost& host, const std::filesystem::path& data_dir,
                                      std::uint64_t package_size) {
  // The probe lives until the function returns, so its file is removed on the error paths as well.
  const ProbeFile probe(data_dir);
  if (!probe.made()) return fail(AppError::update(std::string(kNotWritable)));
  const std::vector<platform::MountedDisk> disks = TRY(host.mounted_disks());
  const std::filesystem::path executable = TRY(host.running_executable());
  std::error_code failure;
  const auto executable_size = std::filesystem::file_size(executable, failure);
  if (failure) return fail(AppError::io(failure.message()));
  const std::uint64_t reserve = install_disk_reserve(executable_size, package_size);
  // Each path must find the full reserve on its own disk; paths that share a disk are not added
  // up.
  for (const std::filesystem::path& path : {data_dir, executable, host.temporary_folder()}) {
    const platform::MountedDisk* disk = disk_of(disks, path);
    // A path that no mount point leads is passed over, not refused.
    if (disk != nullptr && disk->available_bytes < reserve) return fail(AppError::update(std::string(kNoRoom)));
  }
  return {};
}

}  // namespace brimvale::update
