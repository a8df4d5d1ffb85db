#pragma once
// How traffic reaches the running core right now: through the TUN adapter, the system proxy, only the
// local port, or not at all. Each caller gives the check its bounds.

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "records/network.h"
#include "records/settings.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kIngressConfigTimeoutText = "核心入口配置读取超时，请刷新核对";

struct IngressBounds {
  // From the start of the check: bounds the configuration read and the local TUN checks.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(3);
  // The configuration read's own limit; none: the deadline.
  std::optional<std::chrono::steady_clock::duration> configs_limit = std::nullopt;
  // Whether the system-proxy read is cut at the deadline too.
  bool bound_system_proxy_read = false;
};

// The proxy-control snapshot's bounds, and the domain route's.
inline constexpr IngressBounds kSnapshotIngressBounds{std::chrono::seconds(3), std::chrono::seconds(2), true};
inline constexpr IngressBounds kRouteIngressBounds{std::chrono::seconds(3), std::nullopt, false};

// Never fails: a read that fails or comes late makes the answer unknown. `core_running` is what the
// caller's context read; when false only the core's run phase is looked at.
[[nodiscard]] asio::awaitable<IngressStatus> check_route_ingress(Application& app, AppSettings settings,
                                                                 bool core_running, IngressBounds bounds);

}  // namespace brimvale::app
