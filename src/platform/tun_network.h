#pragma once
// The operating-system side of the TUN checks, in the shape of the Windows IP helper calls the rules
// above it were written for: an interface alias looked up to a LUID, an interface row read by LUID and
// the best route towards one destination. Each call answers a status (0 for success, else the
// system's error number) and fills its out value only on success.
//
// On Linux the answers come from rtnetlink, never from /sys/class/net (which shows the parent's
// devices inside a network namespace). A LUID is made up as Windows lays one out: the interface type
// in the top 16 bits, the interface index in the 24 bits below.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brimvale::platform {

// Interface types as Windows numbers them.
inline constexpr std::uint32_t kInterfaceTypeOther = 1;
inline constexpr std::uint32_t kInterfaceTypeEthernet = 6;
inline constexpr std::uint32_t kInterfaceTypeLoopback = 24;
inline constexpr std::uint32_t kInterfaceTypeProprietaryVirtual = 53;
inline constexpr std::uint32_t kOperStatusUp = 1;
inline constexpr std::uint32_t kOperStatusDown = 2;

[[nodiscard]] constexpr std::uint64_t make_interface_luid(std::uint32_t type, std::uint32_t index) {
  return (static_cast<std::uint64_t>(type & 0xFFFFu) << 48) | (static_cast<std::uint64_t>(index & 0xFFFFFFu) << 24);
}

struct InterfaceRow {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::uint32_t type = 0;
  std::uint32_t oper_status = 0;
};

struct RouteDestination {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address = {};  // the first 4 bytes for IPv4
};

struct BestRoute {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  bool loopback = false;
};

class TunNetwork {
 public:
  virtual ~TunNetwork() = default;
  [[nodiscard]] virtual std::uint32_t alias_to_luid(std::string_view alias, std::uint64_t& luid) const = 0;
  // `row.luid` is set by the caller; the rest is filled.
  [[nodiscard]] virtual std::uint32_t interface_entry(InterfaceRow& row) const = 0;
  [[nodiscard]] virtual std::uint32_t best_route(const RouteDestination& destination, BestRoute& route) const = 0;
};

// The host's network, asked through rtnetlink.
class LinuxTunNetwork final : public TunNetwork {
 public:
  [[nodiscard]] std::uint32_t alias_to_luid(std::string_view alias, std::uint64_t& luid) const override;
  [[nodiscard]] std::uint32_t interface_entry(InterfaceRow& row) const override;
  [[nodiscard]] std::uint32_t best_route(const RouteDestination& destination, BestRoute& route) const override;
};

// Whether this process may run TUN: the network-administration capability in its effective set. The
// error is the system's text of a failing query.
struct ElevationReading {
  bool elevated = false;
  std::string error;  // empty unless the query failed
  bool failed = false;
};
[[nodiscard]] ElevationReading read_process_elevation();

// A UDP socket bound to 0.0.0.0 with a port of the system's choice whose unicast datagrams leave only
// through interface `index`, switched to non-blocking mode. The step that failed, or the descriptor.
enum class PinnedSocketStep : std::uint8_t { Create, Restrict, NonBlocking };
struct PinnedSocketFailure {
  PinnedSocketStep step = PinnedSocketStep::Create;
  int code = 0;
};
[[nodiscard]] std::expected<int, PinnedSocketFailure> open_pinned_udp_socket(std::uint32_t index);

}  // namespace brimvale::platform
