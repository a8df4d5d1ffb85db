#pragma once
// The state of proxy control: the result of `proxy_control_status` and `proxy_control_action` and the
// payload of "proxy-control-state". The page keeps the newest one (by `serial`) and draws the network
// switches, the route switch and the start, stop and switch buttons from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/enums.h"
#include "util/uuid.h"

namespace brimvale {

// The `busy` words: the running operation.
inline constexpr std::string_view kBusyRefreshing = "refreshing";
inline constexpr std::string_view kBusyStarting = "starting";
inline constexpr std::string_view kBusySwitching = "switching";
inline constexpr std::string_view kBusyStopping = "stopping";
inline constexpr std::string_view kBusyRouting = "routing";

// The `state` words of the network part.
inline constexpr std::string_view kNetworkClosed = "closed";
inline constexpr std::string_view kNetworkChecking = "checking";
inline constexpr std::string_view kNetworkLocalOnly = "local_only";
inline constexpr std::string_view kNetworkSystemProxy = "system_proxy";
inline constexpr std::string_view kNetworkTun = "tun";
inline constexpr std::string_view kNetworkUnavailable = "unavailable";
inline constexpr std::string_view kNetworkError = "error";

// What the page is shown while the state cannot be read yet, or could not be read consistently.
inline constexpr std::string_view kPendingNetworkLabel = "状态待确认";
inline constexpr std::string_view kPendingNetworkMessage = "正在读取代理状态";

// The network part, `network`.
struct ProxyNetworkStatus {
  std::string state;    // one of the kNetwork* words
  std::string label;    // short Chinese label for the state
  std::string message;  // one sentence, or empty
  bool active = false;  // a takeover (system proxy or TUN) is on
  bool system_proxy_active = false;
  bool tun_active = false;

  bool operator==(const ProxyNetworkStatus&) const = default;
};

// The `intent` of the route part: the arguments `apply_domain_route` would be called with.
struct ProxyRouteIntent {
  bool enabled = false;
  std::uint64_t expected_revision = 0;  // a revision of the domain-route document
  std::optional<Uuid> profile_id;
  std::optional<Uuid> profile_revision;
  bool confirmed = true;

  bool operator==(const ProxyRouteIntent&) const = default;
};

// The domain-route part, `route`.
struct ProxyRouteStatus {
  bool active = false;
  bool enabled = false;
  std::string label;  // begins with "路由"
  std::string message;
  bool ready_to_toggle = false;
  ProxyRouteIntent intent;
  std::uint64_t domains = 0;  // domain entries of the saved draft policy
  std::string target;         // an outbound group name, or empty

  bool operator==(const ProxyRouteStatus&) const = default;
};

struct ProxyControlSnapshot {
  std::uint64_t serial = 0;     // change counter of the published snapshot
  std::uint64_t completed = 0;  // finished operations other than refreshes
  std::optional<std::string> busy;  // one of the kBusy* words while an operation runs
  ProxyNetworkStatus network;
  std::optional<ProxyRouteStatus> route;  // none when no route status belongs to the active revision
  bool can_start = false;
  bool can_stop = false;
  bool can_switch = false;
  bool tun_supported = true;
  std::string tun_hint;  // why TUN cannot be chosen, or empty
  std::string detail;    // text of the last failure, or empty
  // The settings' network mode the snapshot was built from. Never written: the service compares it
  // after a switch.
  std::optional<NetworkMode> configured_mode;

  bool operator==(const ProxyControlSnapshot&) const = default;
};

// The snapshot the service starts with and answers when a status read fails or races a change:
// state "checking", nothing possible, TUN not ruled out.
[[nodiscard]] ProxyControlSnapshot fallback_proxy_control_snapshot();

[[nodiscard]] nlohmann::ordered_json to_json_value(const ProxyNetworkStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProxyRouteIntent& intent);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProxyRouteStatus& status);
// The eleven keys in declared order; `configured_mode` is left out.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProxyControlSnapshot& snapshot);

// The compact text the commands return and the event carries.
[[nodiscard]] std::string serialize_proxy_control_snapshot(const ProxyControlSnapshot& snapshot);

}  // namespace brimvale
