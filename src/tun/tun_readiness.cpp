/*
 * Asks the system for the adapter behind an alias, checks that it is running, and checks that
 * routes to fixed public addresses lead into it. tun_adapter_state yields the LUID and index that
 * tun_route_ready then compares with the best route for each target. A caller can keep that pair
 * and later pass it to recheck_tun_adapter, which detects a replaced adapter before it looks at
 * the routes again. No state is kept here between calls.
 */
#include "tun/tun_readiness.h"

#include <fmt/format.h>

#include <array>
#include <string>

namespace brimvale::tun {

namespace {

using platform::RouteDestination;

constexpr RouteDestination v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return RouteDestination{false, {a, b, c, d}};
}

// The route targets in the order they are tried; the IPv6 ones only when the core takes IPv6 over.
constexpr std::array<RouteDestination, 2> kIpv4Targets = {v4(1, 1, 1, 1), v4(208, 67, 222, 222)};
constexpr std::array<RouteDestination, 2> kIpv6Targets = {
    RouteDestination{true, {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}},
    RouteDestination{true, {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}},
};

AppError interface_error(std::string text, bool retryable = true) {
  return AppError::tun_startup(TunStage::Interface, std::move(text), retryable);
}

// The text is a runtime format string, so its placeholder isn't checked at compile time. It must
// fit one number, as the three status texts passed here do.
std::string with_status(std::string_view text, std::uint32_t status) { return fmt::format(fmt::runtime(text), status); }

}  // namespace

Result<TunAdapter> tun_adapter_state(const platform::TunNetwork& net, std::string_view alias) {
  // Trying again can't change a wrong name, so this is the one failure here marked as not
  // retryable.
  if (alias != kTunAlias) return fail(interface_error(std::string(kAliasNotManagedText), false));
  std::uint64_t luid = 0;
  if (const auto status = net.alias_to_luid(alias, luid); status != 0) {
    return fail(interface_error(with_status(kAdapterMissingText, status)));
  }
  platform::InterfaceRow row{};
  // The LUID selects the row; type, state and index are read from it after the query.
  row.luid = luid;
  if (const auto status = net.interface_entry(row); status != 0) {
    return fail(interface_error(with_status(kAdapterUnreadableText, status)));
  }
  // The type check keeps another kind of adapter with the same alias from passing, and index 0 is
  // not a valid interface.
  const bool ready = row.type == platform::kInterfaceTypeProprietaryVirtual && row.oper_status == platform::kOperStatusUp &&
                     row.index != 0;
  if (!ready) return fail(interface_error(std::string(kAdapterNotRunningText)));
  return TunAdapter{luid, row.index};
}

Result<void> tun_best_route(const platform::TunNetwork& net, std::uint64_t luid, std::uint32_t index,
                            const RouteDestination& destination) {
  platform::BestRoute route{};
  if (const auto status = net.best_route(destination, route); status != 0) {
    return fail(AppError::tun_startup(TunStage::Route, with_status(kRouteUnreadyText, status), true));
  }
  // LUID and index must both match. A route through another adapter, for example another VPN,
  // fails even though the query itself succeeded.
  if (route.luid != luid || route.index != index || route.loopback) {
    return fail(AppError::tun_startup(TunStage::Route, std::string(kRouteElsewhereText), true));
  }
  return {};
}

Result<void> tun_route_ready(const platform::TunNetwork& net, std::uint64_t luid, std::uint32_t index, bool ipv6) {
  // TRY returns at the first failure, so the IPv6 targets are not asked about until both IPv4 ones
  // pass.
  for (const auto& target : kIpv4Targets) TRY(tun_best_route(net, luid, index, target));
  if (!ipv6) return {};
  for (const auto& target : kIpv6Targets) TRY(tun_best_route(net, luid, index, target));
  return {};
}

Result<TunAdapter> read_tun_adapter(const platform::TunNetwork& net, std::string_view alias) {
  return tun_adapter_state(net, alias);
}

Result<void> check_tun_routes(const platform::TunNetwork& net, const TunAdapter& adapter, bool ipv6) {
  return tun_route_ready(net, adapter.luid, adapter.index, ipv6);
}

Result<void> recheck_tun_adapter(const platform::TunNetwork& net, std::string_view alias, const TunAdapter& adapter,
                                 bool ipv6) {
  const TunAdapter found = TRY(tun_adapter_state(net, alias));
  // An adapter recreated under the same alias can carry a new LUID or index. If 12 was stored and
  // 15 is found, the earlier checks no longer describe this adapter.
  if (found.index != adapter.index || found.luid != adapter.luid) {
    return fail(interface_error(std::string(kAdapterChangedText)));
  }
  return tun_route_ready(net, adapter.luid, adapter.index, ipv6);
}

Result<void> check_tun_adapter_and_routes(const platform::TunNetwork& net, bool ipv6) {
  const TunAdapter found = TRY(tun_adapter_state(net, kTunAlias));
  return tun_route_ready(net, found.luid, found.index, ipv6);
}

}  // namespace brimvale::tun
