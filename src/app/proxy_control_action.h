#pragma once
// The page's main buttons: one refresh, start, switch or stop of the proxy at a time, each sending a
// busy "proxy-control-state" at its start and the freshly read outcome at its end. A start or switch
// is planned as a list of network steps; when a step fails after the mode or the run state was
// changed, the previous mode and run state are put back and the answer says how that went.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/proxy_control_service.h"
#include "records/command_error.h"
#include "records/network.h"
#include "records/proxy_control.h"
#include "records/runtime.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kActivateProfileFirstText = "请先创建并激活一个配置档案";
inline constexpr std::string_view kOutcomeUncheckedText = "本次操作的实际网络状态待核对。";
inline constexpr std::string_view kOutcomeUncheckedTitle = "状态待核对";
inline constexpr std::string_view kRestoredModeAndRunText = " 已恢复之前的网络模式与运行状态。";
inline constexpr std::string_view kRestoredModeStoppedText = " 已恢复之前的网络模式，代理保持停止。";
inline constexpr std::string_view kRestoreFailedText = " 恢复原模式时遇到问题，请刷新状态并查看详情。";
inline constexpr std::string_view kRestoreFailedDetailPrefix = "原模式恢复：";
inline constexpr std::string_view kLeftAsFoundText = " 核心仍在运行或状态变化中，未再修改网络，请刷新确认。";
inline constexpr std::string_view kLeftAsFoundDetail = "已保留现场。";

// What a start or switch does, from the core's phase and the modes.
struct ActionPlan {
  enum class Kind : std::uint8_t { Launch, Restart, Keep, LiveSwitch };
  Kind kind = Kind::Keep;
  NetworkMode target = NetworkMode::Manual;
  bool start_core = false;

  bool operator==(const ActionPlan&) const = default;
};

// What the fresh snapshot must show after a successful operation.
struct OutcomeCheck {
  enum class Kind : std::uint8_t { AfterRefresh, Unchecked, ModeActive, ModeConfigured, Stopped };
  Kind kind = Kind::Unchecked;
  NetworkMode mode = NetworkMode::Manual;  // for ModeActive and ModeConfigured

  bool operator==(const OutcomeCheck&) const = default;
};

// The plan of a Start (`switching` false) or a Switch; the Conflict kProxyOperationBusyText while the
// core is changing state. `system_proxy_active` matters only for a switch to the system proxy.
[[nodiscard]] Result<ActionPlan> plan_proxy_action(bool switching, std::optional<NetworkMode> requested,
                                                   NetworkMode configured, CoreRunState phase,
                                                   bool system_proxy_active);
// The steps of `plan`, in order.
[[nodiscard]] std::vector<NetworkStep> plan_network_steps(NetworkMode configured, const ActionPlan& plan);
// The check a fully carried out plan is held to.
[[nodiscard]] OutcomeCheck outcome_check_of(NetworkMode configured, const ActionPlan& plan);
// Whether `fresh` shows what `check` expects.
[[nodiscard]] bool verify_action_outcome(const OutcomeCheck& check, const ProxyControlSnapshot& fresh);

using ActionOutcome = std::expected<ProxyControlSnapshot, CommandError>;

// Carries out one request from the lifecycle check to the stored snapshot.
[[nodiscard]] asio::awaitable<ActionOutcome> run_proxy_control_action(Application& app, Request request);

}  // namespace brimvale::app
