#pragma once
// The update manager: the status the page shows, the candidate of the last check, the package a
// download verified and the dismissed notices, behind one mutex; the operation guard that keeps
// checks, downloads, installations and preference saves from overlapping; the check run shared by
// the update task and the check command, and the failure recorder.
//
// Locking: `state` guards every field of AppUpdateState and is held only for copies and small edits,
// never across a request, a timer or a file read. The four flags are atomics read and written without
// it. The operation guard is a try-lock on `operation_busy`: nobody waits for it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "records/command_error.h"
#include "records/update.h"
#include "update/release.h"
#include "update/release_check.h"
#include "util/guarded_mutex.h"
#include "util/result.h"

namespace brimvale::update {

inline constexpr std::string_view kUpdateStateLockText = "更新状态锁不可用";
inline constexpr std::string_view kUpdateBusyText = "已有更新操作正在进行";
inline constexpr std::string_view kInterruptedText = "操作已中断，请核对状态后重试";
inline constexpr std::string_view kReplacedText = "应用已替换，请重新打开 Brimvale 核对版本";
inline constexpr std::string_view kUndecidedPath = "待确定";
inline constexpr std::size_t kNotesCodePoints = 20'000;
inline constexpr std::uint8_t kMaxDownloadAttempts = 2;

// The package a download verified, kept in memory for the installation.
struct VerifiedPackage {
  UpdateCandidate candidate;
  std::vector<std::uint8_t> bytes;
};

struct AppUpdateState {
  std::optional<VerifiedPackage> verified_package;
  AppUpdateStatus status;
  std::vector<UpdateCandidate> candidates;  // after a successful check: the one that answered
  std::set<std::string, std::less<>> dismissed_notices;
};

[[nodiscard]] AppUpdateStatus default_app_update_status();

class AppUpdateManager {
 public:
  AppUpdateManager();

  GuardedMutex<AppUpdateState> state;
  std::shared_ptr<std::atomic<bool>> operation_busy = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> receipt_loaded{false};
  std::atomic<bool> check_started{false};
};

using UpdateStateGuard = GuardedMutex<AppUpdateState>::Guard;
[[nodiscard]] Result<UpdateStateGuard> lock_app_update_state(AppUpdateManager& manager);

// Held by one update operation. Its release turns a phase the operation left unfinished
// ("checking", "downloading", "installing") into "failed", then frees the guard; exactly once.
class UpdateOperationGuard {
 public:
  explicit UpdateOperationGuard(AppUpdateManager& manager) : manager_(&manager) {}
  UpdateOperationGuard(UpdateOperationGuard&& other) noexcept : manager_(std::exchange(other.manager_, nullptr)) {}
  UpdateOperationGuard& operator=(UpdateOperationGuard&&) = delete;
  UpdateOperationGuard(const UpdateOperationGuard&) = delete;
  UpdateOperationGuard& operator=(const UpdateOperationGuard&) = delete;
  ~UpdateOperationGuard() { release(); }

  void release();

 private:
  AppUpdateManager* manager_;
};

// Takes the guard, clearing a cancel request; the conflict kUpdateBusyText when it is held.
[[nodiscard]] Result<UpdateOperationGuard> begin_update_operation(AppUpdateManager& manager);

// Writes "failed" (or "cancelled" when asked for) with the error's redacted display text, logs the
// failure, and answers the error's command form.
[[nodiscard]] CommandError record_update_failure(AppUpdateManager& manager, const AppError& error);

// `noticeVersion` after a successful check: only an automatic check raises a new notice.
void refresh_update_notice(AppUpdateState& state, const UpdateInfo& info, bool automatic);

enum class UpdateCheckTrigger : std::uint8_t { Manual, Startup, Scheduled };

// What a check run reaches beyond the manager.
struct UpdateCheckHost {
  std::function<std::uint64_t()> lifecycle_word;
  // `autoCheckUpdates` as stored; false when the settings cannot be read.
  std::function<bool()> auto_check_enabled;
  // The local proxy when the core runs ("http://127.0.0.1:PORT"); none otherwise.
  std::function<Result<std::optional<std::string>>()> local_proxy;
  // "app-update-changed".
  std::function<void()> notify_changed;
  std::function<asio::awaitable<Result<SweepOutcome>>(std::optional<std::string> local_proxy, std::string task_id)>
      sweep;
  std::string running_version;
};

using UpdateCheckOutcome = std::expected<AppUpdateStatus, CommandError>;

// One check: skipped (automatic runs only) by the lifecycle, a ready package, a retryable install, a
// second startup run or the setting; otherwise the sweep, its result stored. The status afterwards.
[[nodiscard]] asio::awaitable<UpdateCheckOutcome> run_update_check(AppUpdateManager& manager,
                                                                   const UpdateCheckHost& host,
                                                                   UpdateCheckTrigger trigger);

// The installation itself: the claimed candidate with the build's installer kind and updater target.
// The package's bytes stay in the state until the installation takes them. Runs on the blocking pool
// while the installation's holds are kept; its error is the command's.
using InstallBody = std::function<Result<void>(const UpdateCandidate& claimed, std::string_view installer_kind,
                                               std::string_view target)>;

// The installation's claim under the state lock: the status offers exactly `version_tag` for
// installation and the package is still held; a copy of its candidate, the status then "installing"
// at "preflight".
[[nodiscard]] Result<UpdateCandidate> claim_verified_package(AppUpdateState& state, std::string_view version_tag);

// What a successful check shows of its candidate.
[[nodiscard]] Result<UpdateInfo> update_info_of(const SweepOutcome& outcome, std::string_view running_version);

}  // namespace brimvale::update
