#pragma once
// The attempts of one download route: each attempt confirms the candidate is still the package the
// check found, transfers it while a tick watches for cancellation, stalls and a wrong size, then
// compares size and SHA-256. A stall and the retryable transport failures try again after n back-off
// units; every other failure ends the route. The manager's side (status writes under its lock, the
// attempt records, the ready package) is reached through `TransportHost`, which the update manager
// fills; the transfer itself through `PackageTransferStart`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/enums.h"
#include "update/download_stream.h"
#include "update/release.h"
#include "util/result.h"

namespace brimvale::update {

inline constexpr std::string_view kSourceUnavailable = "更新来源暂不可用，请稍后重试；当前应用与代理保持运行";
inline constexpr std::string_view kDownloadCancelled = "下载已取消";
inline constexpr std::string_view kSizeDiffersFromManifest = "更新包大小与发布清单不符；未开始安装";
inline constexpr std::string_view kDownloadStalled = "下载暂时没有进展";
inline constexpr std::string_view kIdentityChanged = "更新目标身份已变化，请重新检查下载中心";
inline constexpr std::string_view kBudgetRanOut = "本次下载等待时间已到，请稍后重试；当前应用与代理保持运行";
inline constexpr std::string_view kVerifiedMessage = "更新签名与 SHA-256 验证通过";

enum class TransportFailureKind : std::uint8_t {
  Cancelled,
  Idle,
  Integrity,
  Identity,
  State,
  Timeout,
  Connection,
  Http,
  Certificate,
  Signature,
};

// "cancelled", "idle", …: the `errorKind` word.
[[nodiscard]] std::string_view failure_kind_word(TransportFailureKind kind);
// "verify" for identity, signature and integrity; "download" for the rest.
[[nodiscard]] std::string_view failure_stage_word(TransportFailureKind kind);

struct TransportFailure {
  std::string message;
  std::string detail;
  TransportFailureKind kind = TransportFailureKind::Connection;
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  bool conclusive = false;

  bool operator==(const TransportFailure&) const = default;
};

// A failure built by the attempt loop itself: no detail, no status, flags after the kind.
[[nodiscard]] TransportFailure local_failure(TransportFailureKind kind, std::string message);

struct TransportPolicy {
  std::chrono::milliseconds stall_limit{45'000};
  std::chrono::milliseconds backoff_unit{1'000};
  std::chrono::milliseconds tick{50};
  std::uint8_t max_attempts = 1;
};
// The updater's download error as the user reads it: the kind, message and flags after the error's
// class, and the redacted chain of its texts as detail.
[[nodiscard]] TransportFailure describe_download_failure(const DownloadFailure& failure);

// The fetched bytes against the manifest: the byte count first, then the SHA-256.
[[nodiscard]] Result<void> verify_package_bytes(const UpdateCandidate& candidate, std::span<const std::uint8_t> bytes);

// Two attempts on the download centre's route, one elsewhere, with the given durations.
[[nodiscard]] TransportPolicy route_policy(UpdateSource source, TransportPolicy durations = {});

// What the update manager does for the attempts. Every status write takes its status lock for the
// assignments alone; an unusable lock is the error returned.
class TransportHost {
 public:
  virtual ~TransportHost() = default;
  [[nodiscard]] virtual bool cancel_requested() const = 0;
  // stage "download", the attempt's message, counters and the update information's source and
  // release page; `attempt_token` identifies the attempt whose chunks may write `downloadedBytes`.
  [[nodiscard]] virtual Result<void> begin_attempt(UpdateSource source, std::uint8_t attempt, std::uint8_t max_attempts,
                                                   std::uint64_t total_bytes, std::string_view message,
                                                   std::uint64_t attempt_token) = 0;
  // `downloadedBytes`, written only while `attempt_token` is the current attempt's.
  virtual void downloaded_bytes(std::uint64_t attempt_token, std::uint64_t total) = 0;
  [[nodiscard]] virtual Result<void> set_stage(std::string_view stage, std::optional<std::string> message) = 0;
  // One entry in `attempts` and one log line.
  [[nodiscard]] virtual Result<void> record_attempt(UpdateSource source, std::uint8_t attempt, std::string_view stage,
                                                    std::chrono::steady_clock::time_point attempt_start,
                                                    const TransportFailure* failure, std::string_view message) = 0;
  // Replaces the candidates and the ready package and enters phase "ready", all under one lock.
  [[nodiscard]] virtual Result<void> commit_ready(const UpdateCandidate& candidate, std::vector<std::uint8_t> bytes) = 0;
  // The manifest entry's digest derived again from the candidate's raw manifest.
  [[nodiscard]] virtual Result<PackageDigest> resolve_package_entry(const UpdateCandidate& candidate) = 0;
  // The size and SHA-256 comparison of the fetched bytes.
  [[nodiscard]] virtual Result<void> verify_package_bytes(const UpdateCandidate& candidate,
                                                          const std::vector<std::uint8_t>& bytes) = 0;
  // The updater's download error as the user reads it.
  [[nodiscard]] virtual TransportFailure describe(const DownloadFailure& failure) = 0;
  // Waits the back-off; false when the wait was cut short (the download is being dropped).
  virtual bool wait(std::chrono::milliseconds duration) = 0;
};

// Starts one transfer of `request`; its chunks account into `progress`.
using PackageTransferStart =
    std::function<std::unique_ptr<PackageTransfer>(const DownloadRequest& request, std::shared_ptr<DownloadProgress> progress)>;

struct RouteDownload {
  const UpdateCandidate& candidate;
  UpdateSource source = UpdateSource::Hk;
  std::optional<std::string> proxy;  // the local proxy, used by github_proxy and hk
  TransportPolicy policy;
  // The end of the download's time budget: reached on a tick or in a back-off, the route ends with
  // `kBudgetRanOut` and records nothing more; none: no budget.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  // What every attempt's request carries besides the address, the proxy and the signature: the
  // built-in public key, the redirect rule of the route's manifest client, the test seams.
  DownloadRequest request;
};

// Runs the attempts of one route. Success has committed the ready package; a failure is an update
// error with the conclusive failure's message or the route's final text, or an error of the host.
[[nodiscard]] Result<void> download_route_with_retries(const RouteDownload& route, TransportHost& host,
                                                       const PackageTransferStart& start);

}  // namespace brimvale::update
