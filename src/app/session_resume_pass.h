#pragma once
// Session resumption: the setup step's decision whether the last session is brought back, and the one
// pass that waits, checks, starts the core through the common start routine and retries while the
// network is not ready. A pass gives way to the user: once its generation is no longer current (a
// manual operation or shutdown moved it on) it stops acting, never sets the status again, and undoes
// a start it made.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/application.h"
#include "app/core_start.h"
#include "app/session_resume.h"
#include "app/start_timing.h"
#include "app/subsystem_hooks.h"
#include "records/settings.h"
#include "records/state.h"
#include "storage/config_mutation.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::app {

inline constexpr std::string_view kResumeDisabledText = "自动恢复已关闭，应用打开后保持停止。";
inline constexpr std::string_view kResumeNotWantedText = "未记录需要恢复的运行状态。";
inline constexpr std::string_view kResumeProfileMissingText = "上次配置不可用，请先选用配置再手动启动。";
inline constexpr std::string_view kResumePendingText = "正在准备恢复上次的代理设置。";
inline constexpr std::string_view kResumeRestoringText = "正在恢复上次的代理设置。";
inline constexpr std::string_view kResumeRestoredText = "已恢复上次的代理设置，网络检查单独显示。";
inline constexpr std::string_view kResumeHelperWaitText = "正在等待系统辅助服务启动；不会后台请求额外权限。";
inline constexpr std::string_view kResumeRetryWarning = "临时联网预检失败，保留开启意图并等待网络恢复；未变更运行模式";
inline constexpr std::string_view kResumeChangedText = "启动前设置或配置已变化";
inline constexpr std::string_view kResumeCoreRunningText = "已有运行中的核心，未重复启动";
inline constexpr std::string_view kResumeCheckUnfinishedText = "恢复前检查未完成，请手动启动";
inline constexpr std::string_view kHelperWaitExpiredText = "等待辅助服务启动超时，请在设置中核对服务状态";
inline constexpr std::string_view kHelperStillCheckingText = "辅助服务仍在初始化，请稍后手动启动";
inline constexpr std::string_view kHelperStatusUnfinishedText = "辅助服务状态读取未完成，请稍后核对";

// What the setup step hands to a pass: the settings and the active ids as first read, and the
// generation the pass belongs to.
struct CapturedResume {
  AppSettings settings;
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;
  std::uint64_t generation = 0;
};

// A pass ready to start: the settings as read now, the system-proxy state to find unchanged, and the
// configuration-change lock, held until the start is over.
struct PreparedResume {
  AppSettings settings;
  ExpectedSystemProxy expected;
  ConfigurationMutationLease lease;
  // The generation of the pass the start belongs to.
  std::uint64_t generation = 0;
};

// The steps a pass takes; `resume_steps` wires the application's own, tests script them.
struct ResumeSteps {
  // Waits the given time: true when it elapsed.
  std::function<asio::awaitable<bool>(std::chrono::steady_clock::duration)> wait;
  std::function<asio::awaitable<Result<void>>()> wait_for_helper;
  std::function<asio::awaitable<Result<PreparedResume>>(const CapturedResume&)> prepare;
  std::function<asio::awaitable<StartOutcome>(const PreparedResume&)> start;
  // Restores the system proxy and stops the core of a start the pass no longer owns.
  std::function<asio::awaitable<void>()> undo_start;
};

// Sets the status for `generation` and publishes; a damaged status is published unchanged, a pass
// that is no longer current changes and publishes nothing.
void set_resume_status_if_current(SessionResumeManager& manager, const ResumeStatusOutlets& outlets,
                                  std::uint64_t generation, ResumePhase phase, std::string message);

// The setup step's decision on the settings and `state.json` as first read: idle, paused or pending,
// published; for pending, the pass is spawned.
void start_session_resume(Application& app, const AppSettings& settings, const PersistentAppState& state);

// The pass of `captured`.
[[nodiscard]] asio::awaitable<void> run_session_resume(SessionResumeManager& manager, ResumeStatusOutlets outlets,
                                                       ResumeTiming timing, ResumeSteps steps,
                                                       CapturedResume captured);

// The application's steps.
[[nodiscard]] ResumeSteps resume_steps(Application& app);

// Waits until the elevation status reads ready within `limit`, reading again after each `pause` while
// it reads checking; any other state fails with its message.
[[nodiscard]] asio::awaitable<Result<void>> wait_for_helper_service(Application& app,
                                                                    std::chrono::steady_clock::duration limit,
                                                                    std::chrono::steady_clock::duration pause);

// Takes the configuration-change lock once and checks that what the pass captured still holds and no
// core runs.
[[nodiscard]] asio::awaitable<Result<PreparedResume>> prepare_session_resume(Application& app,
                                                                             CapturedResume captured);

}  // namespace brimvale::app
