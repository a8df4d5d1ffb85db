/*
 * Answers for hooks that may be unset: a start mode is checked for its wiring, and the elevation
 * status and the proxy restore fall back to a fixed result instead of calling an empty
 * std::function, which would throw.
 */
#include "app/subsystem_hooks.h"

#include <string>

namespace brimvale::app {

std::optional<AppError> mode_acceptance_missing(const SubsystemHooks& hooks, NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Manual: return std::nullopt;
    case NetworkMode::SystemProxy:
      if (hooks.system_proxy_acceptance) return std::nullopt;
      return AppError::platform(std::string(kSystemProxyModeMissingText));
    case NetworkMode::Tun:
      // Both TUN hooks are required, so an acceptance wired without its elevation status is still
      // refused.
      if (hooks.tun_acceptance && hooks.tun_admin_status) return std::nullopt;
      return AppError::platform(std::string(kTunModeMissingText));
  }
  return AppError::platform(std::string(kTunModeMissingText));
}

TunHelperStatus tun_admin_status(const SubsystemHooks& hooks) {
  if (hooks.tun_admin_status) return hooks.tun_admin_status();
  TunHelperStatus status;
  status.supported = false;
  status.state = TunHelperState::Unsupported;
  status.message = std::string(kTunModeMissingText);
  return status;
}

Result<void> restore_system_proxy(const SubsystemHooks& hooks) {
  if (!hooks.restore_system_proxy) return {};
  return hooks.restore_system_proxy();
}

}  // namespace brimvale::app
