// The platform side of the TUN checks against real devices and routes. Runs inside a network
// namespace of its own (see CMakeLists.txt), as its root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun_network.h"
#include "platform/unique_fd.h"
#include "tun/admin_status.h"
#include "tun/dns_probe.h"
#include "tun/tun_readiness.h"
#include "netns/namespace_support.h"

namespace brimvale {
namespace {

using platform::LinuxTunNetwork;
using test::HeldTun;
using test::sh;

// The tests build real devices with shell commands and compare what the TUN checks say about them
// with what the kernel was told to do. Most go through LinuxTunNetwork: tun_adapter_state turns a
// name into an index and LUID, and the route and recheck calls take those. Others open the pinned
// DNS socket or read the admin status. The tests reuse the device name "Brimvale" in one
// namespace, so each relies on the fixture removing what the previous one left.
std::uint32_t index_of(const std::string& name) { return ::if_nametoindex(name.c_str()); }

// Parses into the address bytes. A malformed text only records a failure, since an ASSERT cannot
// be used in a function that returns a value, and the destination is still handed back.
platform::RouteDestination v4(const char* text) {
  platform::RouteDestination destination{};
  EXPECT_EQ(::inet_pton(AF_INET, text, destination.address.data()), 1);
  return destination;
}

std::string failure_text(const Result<void>& result) { return result ? std::string("passed") : result.error().text; }
template <typename T>
std::string failure_text(const Result<T>& result) { return result ? std::string("passed") : result.error().text; }

class TunNetworkInNamespace : public ::testing::Test {
 protected:
  // The kernel applies the larger of the "all" value and the device's own, and new devices start
  // from "default". Both must therefore be 0, or an answer arriving by a device that its source
  // does not route to would be dropped.
  void SetUp() override {
    sh("ip link set lo up");
    std::ofstream("/proc/sys/net/ipv4/conf/all/rp_filter") << "0";
    std::ofstream("/proc/sys/net/ipv4/conf/default/rp_filter") << "0";
  }
  // The commands are joined by semicolons, so a device that a test never made does not keep the
  // next one from being deleted. The exit status is ignored for the same reason.
  void TearDown() override {
    (void)std::system("ip link del Brimvale 2>/dev/null; ip link del other 2>/dev/null; ip link del peer 2>/dev/null");
  }

  // A held "Brimvale" at 10.9.0.1/24, up, with 1.1.1.1 routed into it.
  std::optional<HeldTun> held_adapter() {
    std::optional<HeldTun> held(std::in_place, "Brimvale");
    // The link must be up before the route is added, because the kernel refuses a route through a
    // device that is down.
    sh("ip addr add 10.9.0.1/24 dev Brimvale && ip link set Brimvale up && ip route add 1.1.1.1/32 dev Brimvale");
    return held;
  }

  LinuxTunNetwork net_;
};

// 19 is ENODEV on Linux: the number in the text is the system's own, whatever the wording around
// it says.
TEST_F(TunNetworkInNamespace, AMissingDeviceAnswersTheSystemsNumber) {
  EXPECT_EQ(failure_text(tun::tun_adapter_state(net_, tun::kTunAlias)), "TUN 网卡尚未出现（Windows 状态 19）");
}

TEST_F(TunNetworkInNamespace, ATunNobodyHoldsAndAnEthernetPairNamedLikeTheAdapterAreNotRunning) {
  // This makes a persistent device that no process has open. Setting it up does not give it a
  // carrier.
  sh("ip tuntap add dev Brimvale mode tun && ip link set Brimvale up");
  EXPECT_EQ(failure_text(tun::tun_adapter_state(net_, tun::kTunAlias)), tun::kAdapterNotRunningText);
  // The name has to be free before the veth below can take it.
  sh("ip link del Brimvale");

  sh("ip link add Brimvale type veth peer name peer && ip link set Brimvale up && ip link set peer up");
  std::uint64_t luid = 0;
  ASSERT_EQ(net_.alias_to_luid("Brimvale", luid), 0U);
  platform::InterfaceRow row{};
  // The LUID is the key for the lookup, so it is set before interface_entry fills in the rest of
  // the row.
  row.luid = luid;
  ASSERT_EQ(net_.interface_entry(row), 0U);
  EXPECT_EQ(row.type, platform::kInterfaceTypeEthernet);
  EXPECT_EQ(row.oper_status, platform::kOperStatusUp) << "a veth with its peer up has a carrier";
  EXPECT_EQ(failure_text(tun::tun_adapter_state(net_, tun::kTunAlias)), tun::kAdapterNotRunningText);
}

TEST_F(TunNetworkInNamespace, AHeldTunGivesItsIndexAndLuidAndRoutesInto) {
  auto held = held_adapter();
  const auto adapter = tun::tun_adapter_state(net_, tun::kTunAlias);
  ASSERT_TRUE(adapter) << failure_text(adapter);
  EXPECT_EQ(adapter->index, index_of("Brimvale"));
  EXPECT_EQ(adapter->luid, platform::make_interface_luid(53, index_of("Brimvale")));

  EXPECT_TRUE(tun::tun_best_route(net_, adapter->luid, adapter->index, v4("1.1.1.1")));
  EXPECT_EQ(failure_text(tun::tun_best_route(net_, adapter->luid, adapter->index, v4("208.67.222.222"))),
            "TUN 目标路由尚未就绪（Windows 状态 101）") << "no route at all";
  EXPECT_EQ(failure_text(tun::tun_best_route(net_, adapter->luid, adapter->index, v4("10.9.0.1"))),
            tun::kRouteElsewhereText) << "a local address is loopback";

  HeldTun other("other");
  sh("ip addr add 10.8.0.1/24 dev other && ip link set other up && ip route add default dev other");
  EXPECT_EQ(failure_text(tun::tun_route_ready(net_, adapter->luid, adapter->index, false)), tun::kRouteElsewhereText)
      << "208.67.222.222 leaves by another adapter";
  sh("ip route add 208.67.222.222/32 dev Brimvale");
  EXPECT_TRUE(tun::check_tun_adapter_and_routes(net_, false));
}

TEST_F(TunNetworkInNamespace, AReCreatedDeviceFailsTheRecheck) {
  std::optional<HeldTun> held = held_adapter();
  const auto first = tun::tun_adapter_state(net_, tun::kTunAlias);
  ASSERT_TRUE(first) << failure_text(first);
  // Closing the descriptor must come before the second held_adapter, which needs the name. The new
  // device has the same name and address, so only its identity can give the change away.
  held.reset();
  sh("ip link del Brimvale 2>/dev/null || true");
  held = held_adapter();
  EXPECT_EQ(failure_text(tun::recheck_tun_adapter(net_, tun::kTunAlias, *first, false)), tun::kAdapterChangedText);
}

TEST_F(TunNetworkInNamespace, ThePinnedQueryLeavesByTheTunThoughItsTargetRoutesElsewhereAndItsAnswerIsAccepted) {
  std::optional<HeldTun> held(std::in_place, "Brimvale");
  sh("ip addr add 10.9.0.1/24 dev Brimvale && ip link set Brimvale up");
  std::ofstream("/proc/sys/net/ipv4/conf/Brimvale/rp_filter") << "0";
  HeldTun other("other");
  sh("ip addr add 10.8.0.1/24 dev other && ip link set other up && ip route add default dev other");

  // Declared after the device it reads from, so it is destroyed first, while the descriptor is
  // still open.
  test::TunResolver resolver(held->fd());

  asio::io_context io;
  std::optional<Result<void>> outcome;
  auto socket = tun::tun_dns_probe_socket(io.get_executor(), index_of("Brimvale"));
  ASSERT_TRUE(socket) << failure_text(socket);
  asio::co_spawn(io, tun::tun_dns_probe(*socket, std::string(tun::kDnsProbeTarget)),
                 [&](std::exception_ptr, Result<void> result) { outcome = std::move(result); });
  // Returns as soon as the probe has finished; 30 seconds is only the limit. If the limit is
  // reached, outcome stays empty.
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(resolver.last_destination(), "1.1.1.1");
  ASSERT_TRUE(outcome.has_value()) << "no answer came back";
  EXPECT_TRUE(*outcome) << failure_text(*outcome);
}

TEST_F(TunNetworkInNamespace, AStaleIndexRefusesThePinnedSocket) {
  asio::io_context io;
  const auto socket = tun::tun_dns_probe_socket(io.get_executor(), 4000000);
  EXPECT_EQ(failure_text(socket), tun::kDnsSocketRestrictText);
  // The same index again, one layer down: the platform call reports the errno, where the probe
  // socket above gives its fixed text.
  const auto raw = platform::open_pinned_udp_socket(4000000);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().code, EADDRNOTAVAIL);
}

TEST(ElevationInNamespace, TheNamespacesRootIsReadyAndWithoutNetAdminNeedsApproval) {
  EXPECT_EQ(tun::windows_tun_admin_status().state, TunHelperState::Ready);
  // The capability is dropped in a child so that the test process keeps its own. The child leaves
  // through _exit, which skips the test framework's exit handlers, and its status carries the
  // answer.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(100);
    // Capabilities are spread over 32-bit words. CAP_NET_ADMIN is 12, so this clears bit 12 of
    // word 0, and only in the effective set.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(101);
    ::_exit(static_cast<int>(tun::windows_tun_admin_status().state));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(TunHelperState::RequiresApproval));
}

}  // namespace
}  // namespace brimvale
