#pragma once
// What the core start, session resumption and the settings reach of subsystems that join the
// application later: the connection feedback, the system proxy, the TUN mode and the stability loop.
// The application wires each hook once its subsystem exists. An unset hook never stands in for the
// subsystem's work: a start in a mode whose acceptance is not wired is refused before anything runs
// (`mode_acceptance_missing`), and an unset feedback or wake hook only means there is nobody to tell.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "records/command_error.h"
#include "records/enums.h"
#include "records/feedback.h"
#include "records/settings.h"
#include "records/system_proxy.h"
#include "records/tun.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::app {

inline constexpr std::string_view kSystemProxyModeMissingText = "系统代理模式尚未接入，暂不能以该模式启动";
inline constexpr std::string_view kTunModeMissingText = "TUN 模式尚未接入，暂不能以该模式启动";

using ExpectedSystemProxy = std::optional<SystemProxySnapshot>;

struct SubsystemHooks {
  // Connection feedback. `begin_feedback` opens a new operation and answers its id.
  std::function<std::uint64_t(NetworkMode mode, FeedbackPhase phase)> begin_feedback;
  std::function<void(std::uint64_t operation, FeedbackPhase phase)> set_feedback_phase;
  std::function<void(std::uint64_t operation, const AppSettings& settings)> complete_feedback;
  // Sets the issue on the operation the feedback holds now (a stop may have opened a new one).
  std::function<void(const CommandError& error)> set_feedback_issue;

  // System proxy: the takeover that completes a start in system-proxy mode (under the operation gate,
  // against the expected state), the restore after a failed start or a start no longer wanted, and
  // the read of the current state a resumption expects to find unchanged.
  std::function<asio::awaitable<Result<void>>(const AppSettings& settings, const ExpectedSystemProxy& expected)>
      system_proxy_acceptance;
  std::function<Result<void>()> restore_system_proxy;
  std::function<Result<ExpectedSystemProxy>()> read_system_proxy_state;

  // TUN: the local checks that complete a start in TUN mode, and the elevation status (blocking).
  std::function<asio::awaitable<Result<void>>(const AppSettings& settings)> tun_acceptance;
  std::function<TunHelperStatus()> tun_admin_status;

  // Wakes the node-stability loop once after an accepted start.
  std::function<void()> wake_stability;

  // Starts the OpenAI failover generation for a profile with automatic maintenance on; unset, an
  // import that asks for one answers that it failed.
  std::function<Result<void>(const Uuid& profile_id)> start_openai_generation;
};

// The refusal of a start in `mode` when that mode's acceptance is not wired; nothing for manual mode.
[[nodiscard]] std::optional<AppError> mode_acceptance_missing(const SubsystemHooks& hooks, NetworkMode mode);

// The elevation status; without the TUN hook, unsupported with kTunModeMissingText.
[[nodiscard]] TunHelperStatus tun_admin_status(const SubsystemHooks& hooks);

// Restores the system proxy; without the hook nothing was taken over, so there is nothing to put back.
[[nodiscard]] Result<void> restore_system_proxy(const SubsystemHooks& hooks);

}  // namespace brimvale::app
