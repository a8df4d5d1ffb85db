#pragma once
// Starting the core with the active profile: the routine shared by the command and session
// resumption, which builds the effective configuration, starts the core under the operation gate and
// accepts the start for the network mode; and the launch behind `start_active_profile`, which then
// records that the core should run.
//
// A start that is not accepted stops the core it created, and only that run: a core that ended or was
// replaced meanwhile is left alone. Every failure is reported (one log line) where it arises, so the
// routines answer the page's error record.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.h"
#include "app/subsystem_hooks.h"
#include "core/runtime.h"
#include "records/command_error.h"
#include "records/runtime.h"

namespace brimvale::app {

inline constexpr std::string_view kAcceptedStartLine = "核心启动验收通过；不代表 Codex 模型请求已验证";
inline constexpr std::string_view kStartCancelledByExitText = "应用正在退出，启动已取消";
inline constexpr std::string_view kAcceptanceSessionEndedText = "启动验收所属会话已结束";
// Only warnings of the effective configuration that begin with these four bytes are logged.
inline constexpr std::string_view kLoggedWarningPrefix = "TUN ";

using StartOutcome = std::expected<void, CommandError>;
using LaunchOutcome = std::expected<RuntimeStatus, CommandError>;

// "准备启动：模式=Manual；本地端口=7890；控制端口=9090".
[[nodiscard]] std::string start_preparation_line(const AppSettings& settings);
// "TUN 启动未完成：阶段={stage}；{message}".
[[nodiscard]] std::string tun_start_incomplete_line(const CommandError& error);

// The identity a start's status names: none without a nonzero process id and a start time.
[[nodiscard]] std::optional<core::CoreRunIdentity> recorded_run_identity(const RuntimeStatus& status);

// Waits for `acceptance` while watching, at once and then every `period`, whether the application
// began to exit or the core's run changed from `recorded` (one of the two identities missing, or both
// present and different). The watcher's finish drops the acceptance and answers the reported
// TunStartup failure kAcceptanceSessionEndedText (stage Cancelled, not retryable).
[[nodiscard]] asio::awaitable<StartOutcome> await_core_start_acceptance(asio::awaitable<StartOutcome> acceptance,
                                                                      core::MihomoRuntime& runtime,
                                                                      std::optional<core::CoreRunIdentity> recorded,
                                                                      SessionResumeManager& manager,
                                                                      std::chrono::steady_clock::duration period);

// The acceptance of a fresh start in the settings' mode: within the mode's limit the controller
// answers its version, then its "configs" show the settings' mixed port and that port accepts a
// connection (a Startup CoreNotReady failure otherwise); then in system-proxy mode the takeover, in
// TUN mode the local checks.
[[nodiscard]] asio::awaitable<StartOutcome> accept_core_start(Application& app, const AppSettings& settings,
                                                            const ExpectedSystemProxy& expected);

// Builds the active profile's effective configuration, starts the core under the gate and accepts the
// start; keeps the connection feedback informed. `expected` is the system-proxy state the caller read
// before the start (session resumption), none otherwise. A resumption passes its generation, so a
// start still queued when the pass is superseded starts nothing (see start_core_gated).
[[nodiscard]] asio::awaitable<StartOutcome> start_core_with_acceptance(
    Application& app, AppSettings settings, ExpectedSystemProxy expected,
    std::optional<std::uint64_t> resume_generation = std::nullopt);

// The start behind `start_active_profile`: loads the settings, starts with acceptance, records
// `desiredRunning` (restoring the proxy and stopping the core when that fails) and answers the status.
[[nodiscard]] asio::awaitable<LaunchOutcome> launch_active_profile(Application& app);

}  // namespace brimvale::app
