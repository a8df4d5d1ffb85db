#pragma once
// Which executable is the mihomo core, what version it reports, and a process-wide memory of that
// answer keyed by the identity of the executable file, so a file is asked at most once and never by
// two callers at the same time.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/runtime.h"
#include "platform/host_environment.h"
#include "platform/process.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/result.h"

namespace brimvale::core {

// The variable naming the core binary outright.
inline constexpr std::string_view kCoreBinaryVariable = "MIHOMO_BIN";
// The names tried in every folder, in this order.
inline constexpr std::array<std::string_view, 2> kCoreBinaryNames = {"mihomo.exe", "mihomo"};

inline constexpr std::chrono::milliseconds kFailureRetention{2000};
inline constexpr std::chrono::milliseconds kProbeBusyLimit{6000};
inline constexpr std::chrono::milliseconds kProbeBusyStep{5};

// Failure texts of the version cache.
// The same words as the process-creation gate: the application is ending or its session changed.
inline constexpr std::string_view kCacheSessionChanged = platform::kGateSessionChanged;
inline constexpr std::string_view kCacheBusy = "核心版本检查繁忙，请稍后重试";
inline constexpr std::string_view kCacheProbeLockUnusable = "核心探测状态不可用";
inline constexpr std::string_view kCacheDataLockUnusable = "核心探测缓存不可用";
inline constexpr std::string_view kCacheFileChanged = "核心文件在检查期间发生变化，请重新检查";
inline constexpr std::string_view kNotAFile = "核心路径不是文件";

inline constexpr std::string_view kNoCoreBinary = "未找到 Mihomo sidecar";
inline constexpr std::string_view kCoreBinaryFound = "已找到 Mihomo 内核";
inline constexpr std::string_view kNoVersionReported = "Mihomo 未返回版本信息";

// The two candidate paths of `folder`.
[[nodiscard]] std::array<std::filesystem::path, 2> core_binary_candidates(const std::filesystem::path& folder);

// The first hit of: MIHOMO_BIN when it is UTF-8 text naming a regular file; the candidates of the
// resource folder (when given), of the executable's folder, then of each absolute folder of PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_core_binary(
    const platform::HostEnvironment& host, const std::optional<std::filesystem::path>& resource_folder);

// Runs `binary -v` (in `working_folder` when given) and takes the first non-blank line of stdout, else
// of stderr, trimmed.
[[nodiscard]] Result<std::string> probe_core_version(
    platform::ProcessRunner& runner, const std::filesystem::path& binary,
    std::chrono::milliseconds limit = platform::kVersionProbeLimit,
    std::optional<std::filesystem::path> working_folder = std::nullopt);

// The version, or the display text of the probe's error.
[[nodiscard]] std::string core_version_or_error(platform::ProcessRunner& runner, const std::filesystem::path& binary);

// What tells one executable file from another: a replaced or rewritten file differs in at least one
// part. Paths compare component by component.
struct CoreFileIdentity {
  std::filesystem::path path;  // absolute
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const CoreFileIdentity&) const = default;
};

// The identity of the regular file at `path` (links followed), or the failure text: kNotAFile, or the
// system's text of an unreadable file.
[[nodiscard]] std::expected<CoreFileIdentity, std::string> core_file_identity(const std::filesystem::path& path);

struct CoreVersionCacheOptions {
  std::chrono::milliseconds failure_retention = kFailureRetention;
  std::chrono::milliseconds busy_limit = kProbeBusyLimit;
  std::chrono::milliseconds probe_limit = platform::kVersionProbeLimit;
  // The core's home, created, for the probe's working folder; none (or no folder) leaves it ours.
  std::function<std::optional<std::filesystem::path>()> probe_folder = {};
};

// One per process. The probe lock lets one probe run at a time; the data lock guards the entry and is
// never held while a probe runs.
class CoreVersionCache {
 public:
  explicit CoreVersionCache(platform::ProcessRunner& runner, const Clock& clock = system_clock(),
                            CoreVersionCacheOptions options = {});

  // The version of `binary`, probing it unless the entry for the same file holds a version, or a
  // failure younger than the retention; else the failure text. A result is stored only when the
  // application stayed open and the file unchanged during the probe.
  [[nodiscard]] std::expected<std::string, std::string> version_with_cache(const std::filesystem::path& binary);

  // The stored version of `binary`, if the entry belongs to that very file; never probes, never waits
  // for a probe.
  [[nodiscard]] std::optional<std::string> cached_version(const std::filesystem::path& binary);

  void damage_probe_lock_for_test() { probe_lock_.damage_for_test(); }
  void damage_data_lock_for_test() { entry_.damage_for_test(); }

 private:
  struct Entry {
    std::expected<std::string, std::string> result;
    CoreFileIdentity identity;
    std::chrono::steady_clock::time_point stored_at;
  };

  // One pass with the probe lock held.
  [[nodiscard]] std::expected<std::string, std::string> look_up_or_probe(const std::filesystem::path& binary,
                                                                         std::uint64_t observed_word);

  platform::ProcessRunner& runner_;
  const Clock& clock_;
  CoreVersionCacheOptions options_;
  GuardedMutex<std::monostate> probe_lock_;
  GuardedMutex<std::optional<Entry>> entry_;
};

// The answer of the probe command: where the core is and what version it reports.
[[nodiscard]] CoreProbeResult probe_core_binary(const platform::HostEnvironment& host,
                                                const std::optional<std::filesystem::path>& resource_folder,
                                                CoreVersionCache& cache);

}  // namespace brimvale::core
