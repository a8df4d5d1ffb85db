#pragma once
// The state record of the proxy the page shows: how it is derived from what was read (a pure
// builder), the read that never fails (a "checking" snapshot when the values cannot be read or
// changed while they were read), and the publication that stores and sends a fresh one when no
// operation overtook it.
//
// The route part shows the domain-route status only when it was built for the active profile and
// revision of `state.json`; the ingress then is that status's own.

#include <asio/awaitable.hpp>

#include <optional>

#include "app/proxy_control_reads.h"
#include "records/domain_route_status.h"
#include "records/network.h"
#include "records/proxy_control.h"
#include "records/tun.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kTunHintUnchecked = "TUN 权限与接管状态待核对";

// Where the read takes the domain-route and TUN statuses from: read now (a refresh), or given by the
// caller with the published snapshot's TUN fields (after an operation, whose final snapshot reuses
// what the page already has).
enum class RouteSource : std::uint8_t { Read, Provided };

// The route part of a domain-route status: its switch's texts and the arguments that toggle it.
[[nodiscard]] ProxyRouteStatus proxy_route_status(const domain_route::Status& route);

// The snapshot of `inputs`: the network part by the core's phase, the session resumption, the
// system proxy's ownership, the mode and `ingress`; the buttons; the TUN fields from `tun` when given;
// the route part from `route` when given.
[[nodiscard]] ProxyControlSnapshot build_proxy_control_snapshot(const ProxyControlInputs& inputs,
                                                                std::optional<IngressState> ingress,
                                                                const std::optional<TunHelperStatus>& tun,
                                                                const domain_route::Status* route = nullptr);

// Reads under the read guard, re-checks that nothing changed meanwhile and builds; the fallback
// snapshot whenever the read or the re-check does not succeed. `provided` is the route status of
// the source Provided.
[[nodiscard]] asio::awaitable<ProxyControlSnapshot> read_proxy_control_snapshot(
    Application& app, RouteSource source, std::optional<domain_route::Status> provided = std::nullopt);

// One publication at a time: reads, stores and sends "proxy-control-state" when no operation began
// or ended meanwhile (two tries); otherwise, or while an operation is busy or another publication
// runs, the stored snapshot unchanged and nothing sent.
[[nodiscard]] asio::awaitable<ProxyControlSnapshot> publish_proxy_control_snapshot(Application& app);

// A publication of its own, after an operation; its result is dropped.
[[nodiscard]] asio::awaitable<void> proxy_state_refresh_task(Application& app);

}  // namespace brimvale::app
