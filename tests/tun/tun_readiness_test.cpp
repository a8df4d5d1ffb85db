/*
 * Runs the adapter lookup, the route check and the later recheck against a scripted network
 * instead of the system. ScriptedNetwork answers with the statuses, rows and routes a case has set
 * and logs each call, so the tests can check the verdict as well as which questions were asked and
 * in what order. Its defaults describe a running adapter that carries every route, so a case
 * changes only what it is about. Refusals are compared through expect_failure.
 */
#include "tun/tun_readiness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace brimvale::tun {
namespace {

using platform::BestRoute;
using platform::InterfaceRow;
using platform::RouteDestination;

constexpr std::uint32_t kIndex = 7;
// The LUID and the interface index are separate identities, although both are made from 7 here;
// the cases below vary them one at a time.
constexpr std::uint64_t kLuid = platform::make_interface_luid(platform::kInterfaceTypeProprietaryVirtual, kIndex);

// A network whose answers a test writes down, and which records what it was asked.
class ScriptedNetwork final : public platform::TunNetwork {
 public:
  // Status 0 means success. With any other status the method returns it and leaves the caller's
  // output untouched.
  std::uint32_t alias_status = 0;
  std::uint64_t luid = kLuid;
  std::uint32_t entry_status = 0;
  InterfaceRow row{kLuid, kIndex, platform::kInterfaceTypeProprietaryVirtual, platform::kOperStatusUp};
  // Routes by the destination's first byte; a missing one is the default.
  std::map<std::uint8_t, std::pair<std::uint32_t, BestRoute>> routes;
  std::pair<std::uint32_t, BestRoute> default_route{0, BestRoute{kLuid, kIndex, false}};
  // Mutable because the queries that write to it are const.
  mutable std::vector<std::string> calls;

  std::uint32_t alias_to_luid(std::string_view alias, std::uint64_t& out) const override {
    calls.push_back("alias " + std::string(alias));
    if (alias_status == 0) out = luid;
    return alias_status;
  }
  std::uint32_t interface_entry(InterfaceRow& asked) const override {
    calls.push_back("entry");
    // The caller must pass on the LUID it got from the alias lookup.
    EXPECT_EQ(asked.luid, luid);
    // The whole row is replaced, its LUID included, so a test that changes luid must change row to
    // match.
    if (entry_status == 0) asked = row;
    return entry_status;
  }
  std::uint32_t best_route(const RouteDestination& destination, BestRoute& out) const override {
    // Logs the family and the first two address bytes in decimal, so an IPv6 address starting with
    // 0x26, 0x06 appears as "v6 38.6".
    calls.push_back(std::string(destination.ipv6 ? "v6 " : "v4 ") + std::to_string(destination.address[0]) + "." +
                    std::to_string(destination.address[1]));
    // The key is the first byte alone, whatever the family.
    const auto found = routes.find(destination.address[0]);
    const auto& [status, route] = found == routes.end() ? default_route : found->second;
    if (status == 0) out = route;
    return status;
  }
};

struct Failure {
  TunStage stage;
  bool retryable;
  std::string text;
};

// ASSERT_FALSE leaves only this function when the result is a success, which keeps error() from
// being called on it; the calling test goes on.
void expect_failure(const Result<void>& result, const Failure& expected) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AppError::Kind::TunStartup);
  EXPECT_EQ(result.error().tun_stage, expected.stage);
  EXPECT_EQ(result.error().retryable, expected.retryable);
  EXPECT_EQ(result.error().text, expected.text);
}

TEST(TunAdapterState, OnlyTheManagedAliasIsLookedUpAndOnlyARunningVirtualAdapterWithAnIndexPasses) {
  struct Case {
    std::string name;
    std::string alias;
    // A plain function pointer, so the scripts cannot capture anything and work only on the
    // network they are given.
    void (*script)(ScriptedNetwork&);
    std::optional<Failure> failure;
  };
  const Failure not_running{TunStage::Interface, true, std::string(kAdapterNotRunningText)};
  // The alias must match exactly, in case and in length, and a mismatch is the only failure here
  // that is not worth retrying. A missing, unreadable or stopped adapter may still come up, so
  // those are retryable.
  const Case cases[] = {
      {"running", "Brimvale", [](ScriptedNetwork&) {}, std::nullopt},
      {"other case", "brimvale", [](ScriptedNetwork&) {}, Failure{TunStage::Interface, false, std::string(kAliasNotManagedText)}},
      {"longer", "Brimvale0", [](ScriptedNetwork&) {}, Failure{TunStage::Interface, false, std::string(kAliasNotManagedText)}},
      {"shorter", "Brimval", [](ScriptedNetwork&) {}, Failure{TunStage::Interface, false, std::string(kAliasNotManagedText)}},
      {"missing", "Brimvale", [](ScriptedNetwork& n) { n.alias_status = 1168; },
       Failure{TunStage::Interface, true, "TUN 网卡尚未出现（Windows 状态 1168）"}},
      {"row unreadable", "Brimvale", [](ScriptedNetwork& n) { n.entry_status = 19; },
       Failure{TunStage::Interface, true, "TUN 网卡状态暂不可读（Windows 状态 19）"}},
      {"ethernet", "Brimvale", [](ScriptedNetwork& n) { n.row.type = platform::kInterfaceTypeEthernet; }, not_running},
      {"down", "Brimvale", [](ScriptedNetwork& n) { n.row.oper_status = platform::kOperStatusDown; }, not_running},
      {"index 0", "Brimvale", [](ScriptedNetwork& n) { n.row.index = 0; }, not_running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNetwork net;
    c.script(net);
    const auto found = tun_adapter_state(net, c.alias);
    if (!c.failure) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, (TunAdapter{kLuid, kIndex}));
      continue;
    }
    // The error is wrapped again because expect_failure takes a Result<void>. An adapter found
    // against expectation becomes a success, which expect_failure then reports.
    expect_failure(found ? Result<void>{} : Result<void>(std::unexpected(found.error())), *c.failure);
    if (!c.failure->retryable) {
      EXPECT_TRUE(net.calls.empty()) << "an unmanaged alias makes no system call";
    }
  }
}

TEST(TunRouteReady, TargetsAreTriedInOrderAndTheFirstFailureIsTheAnswer) {
  const std::uint64_t other = platform::make_interface_luid(platform::kInterfaceTypeEthernet, 3);
  const Failure elsewhere{TunStage::Route, true, std::string(kRouteElsewhereText)};
  struct Case {
    std::string name;
    bool ipv6;
    std::map<std::uint8_t, std::pair<std::uint32_t, BestRoute>> routes;
    // The exact log expected, which also proves that nothing is asked after the first failure.
    std::vector<std::string> asked;
    std::optional<Failure> failure;
  };
  const std::vector<std::string> v4 = {"v4 1.1", "v4 208.67"};
  const std::vector<std::string> all = {"v4 1.1", "v4 208.67", "v6 38.6", "v6 32.1"};
  // A route counts only if LUID and index both match and it is not loopback. In the split route
  // case 1.1 takes the default route and passes, then 208.67 leads to the other adapter, so both
  // appear in the log. With key 0x26 both IPv4 targets pass and the check stops at the first IPv6
  // one, before 32.1.
  const Case cases[] = {
      {"ipv4 only passes without asking ipv6", false, {}, v4, std::nullopt},
      {"ipv6 targets follow", true, {}, all, std::nullopt},
      {"split route of another vpn", false, {{208, {0, BestRoute{other, 3, false}}}}, v4, elsewhere},
      {"index matches, luid differs", false, {{1, {0, BestRoute{other, kIndex, false}}}}, {"v4 1.1"}, elsewhere},
      {"luid matches, index differs", false, {{1, {0, BestRoute{kLuid, 9, false}}}}, {"v4 1.1"}, elsewhere},
      {"loopback", false, {{1, {0, BestRoute{kLuid, kIndex, true}}}}, {"v4 1.1"}, elsewhere},
      {"no route", false, {{1, {101, {}}}}, {"v4 1.1"}, Failure{TunStage::Route, true, "TUN 目标路由尚未就绪（Windows 状态 101）"}},
      {"no ipv6 route with the flag", true, {{0x26, {1232, {}}}}, {"v4 1.1", "v4 208.67", "v6 38.6"},
       Failure{TunStage::Route, true, "TUN 目标路由尚未就绪（Windows 状态 1232）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNetwork net;
    net.routes = c.routes;
    const auto ready = tun_route_ready(net, kLuid, kIndex, c.ipv6);
    if (c.failure) expect_failure(ready, *c.failure); else EXPECT_TRUE(ready);
    EXPECT_EQ(net.calls, c.asked);
  }
}

TEST(TunRecheck, AReplacedAdapterFailsEvenWhenTheNewOneRunsAndTheOldOneGoesOnToTheRoutes) {
  ScriptedNetwork net;
  const TunAdapter found{kLuid, kIndex};
  EXPECT_TRUE(recheck_tun_adapter(net, kTunAlias, found, false));

  // One replacement differs only in its index, the other only in its LUID; either is enough to
  // count as another adapter, even though it is up and of the right type.
  for (const TunAdapter replaced : {TunAdapter{kLuid, kIndex + 1}, TunAdapter{kLuid + 1, kIndex}}) {
    ScriptedNetwork renewed;
    renewed.luid = replaced.luid;
    renewed.row = InterfaceRow{replaced.luid, replaced.index, platform::kInterfaceTypeProprietaryVirtual, platform::kOperStatusUp};
    expect_failure(recheck_tun_adapter(renewed, kTunAlias, found, false),
                   Failure{TunStage::Interface, true, std::string(kAdapterChangedText)});
    EXPECT_EQ(renewed.calls, (std::vector<std::string>{"alias Brimvale", "entry"})) << "no route asked";
  }

  // When the alias no longer resolves, the lookup's own error comes back instead of the text for a
  // changed adapter, and the combined check reports the same one.
  ScriptedNetwork gone;
  gone.alias_status = 2;
  expect_failure(recheck_tun_adapter(gone, kTunAlias, found, false),
                 Failure{TunStage::Interface, true, "TUN 网卡尚未出现（Windows 状态 2）"});
  expect_failure(check_tun_adapter_and_routes(gone, true), Failure{TunStage::Interface, true, "TUN 网卡尚未出现（Windows 状态 2）"});
}

}  // namespace
}  // namespace brimvale::tun
