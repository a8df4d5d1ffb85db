/*
 * Pins the JSON text and key set that a proxy control snapshot is written as. One filled sample
 * feeds the exact-text test and, with its optional parts removed step by step, the null-handling
 * test, while the fallback snapshot is checked separately. Expected texts are compared whole, so a
 * renamed, reordered or dropped key fails.
 */
#include "records/proxy_control.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

// A snapshot with its optional parts filled and values chosen to expose writer errors. Each call
// returns a fresh copy, so a test can strip fields without affecting another.
ProxyControlSnapshot running_with_route() {
  ProxyControlSnapshot snapshot;
  // 2^53 + 1 is the first integer a double cannot hold: a writer going through double would print
  // 9007199254740992 instead of 9007199254740993.
  snapshot.serial = (std::uint64_t{1} << 53) + 1;
  snapshot.completed = std::numeric_limits<std::uint64_t>::max();
  snapshot.busy = std::string(kBusyRouting);
  snapshot.network = {std::string(kNetworkSystemProxy), "系统代理", "流量经 \"127.0.0.1:7890\"\n进入内核", true, true, false};
  // active and intent.enabled are true while enabled is false, so a writer that mixes these flags
  // up changes the text.
  snapshot.route = ProxyRouteStatus{
      .active = true,
      .enabled = false,
      .label = "路由 · 待核对",
      .message = "",
      .ready_to_toggle = true,
      .intent = {.enabled = true,
                 .expected_revision = 12,
                 .profile_id = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                 .profile_revision = uuid("00000000-0000-4000-8000-00000000000a"),
                 .confirmed = true},
      .domains = 3,
      .target = "AI",
  };
  snapshot.can_start = false;
  snapshot.can_stop = true;
  snapshot.can_switch = true;
  snapshot.tun_supported = false;
  snapshot.tun_hint = "需要管理员权限";
  snapshot.detail = "C:\\tmp\t失败";
  // Has no counterpart in the expected JSON below, which shows that the writer leaves this field
  // out.
  snapshot.configured_mode = NetworkMode::Tun;
  return snapshot;
}

TEST(ProxyControlSnapshot, WritesElevenKeysInOrderWithNestedRecordsAndExactCounters) {
  // The profile id goes in with uppercase hex digits and comes out in lowercase. Inside the raw
  // literals, \n and \t are two-character JSON escapes, while the Chinese text stays unescaped.
  EXPECT_EQ(serialize_proxy_control_snapshot(running_with_route()),
            R"({"serial":9007199254740993,"completed":18446744073709551615,"busy":"routing",)"
            R"("network":{"state":"system_proxy","label":"系统代理","message":"流量经 \"127.0.0.1:7890\"\n进入内核",)"
            R"("active":true,"systemProxyActive":true,"tunActive":false},)"
            R"("route":{"active":true,"enabled":false,"label":"路由 · 待核对","message":"","readyToToggle":true,)"
            R"("intent":{"enabled":true,"expectedRevision":12,"profileId":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
            R"("profileRevision":"00000000-0000-4000-8000-00000000000a","confirmed":true},"domains":3,"target":"AI"},)"
            R"("canStart":false,"canStop":true,"canSwitch":true,"tunSupported":false,"tunHint":"需要管理员权限",)"
            R"("detail":"C:\\tmp\t失败"})");
}

TEST(ProxyControlSnapshot, AbsentBusyRouteAndProfileAreNullButEmptyTextsStayStrings) {
  auto snapshot = running_with_route();
  snapshot.busy.reset();
  snapshot.tun_hint.clear();
  snapshot.detail.clear();
  const auto without_route = to_json_value(snapshot);
  // Must come before route.reset() below, because these lines reach through the route optional,
  // which has to hold a value.
  snapshot.route->intent.profile_id.reset();
  snapshot.route->intent.profile_revision.reset();
  const auto without_profile = to_json_value(snapshot);
  snapshot.route.reset();
  const auto none = to_json_value(snapshot);

  EXPECT_EQ(to_compact_json(without_route["busy"]), "null");
  EXPECT_EQ(to_compact_json(without_profile["route"]["intent"]),
            R"({"enabled":true,"expectedRevision":12,"profileId":null,"profileRevision":null,"confirmed":true})");
  EXPECT_EQ(to_compact_json(none["route"]), "null");
  EXPECT_EQ(to_compact_json(none["tunHint"]), R"("")");
  EXPECT_EQ(to_compact_json(none["detail"]), R"("")");
  // Still eleven with busy and route empty: absent values keep their key and are written as null.
  EXPECT_EQ(none.size(), 11u);
}

TEST(ProxyControlSnapshot, FallbackIsCheckingWithNothingPossibleAndNoConfiguredMode) {
  const auto fallback = fallback_proxy_control_snapshot();
  EXPECT_EQ(serialize_proxy_control_snapshot(fallback),
            R"({"serial":0,"completed":0,"busy":null,)"
            R"("network":{"state":"checking","label":"状态待确认","message":"正在读取代理状态",)"
            R"("active":false,"systemProxyActive":false,"tunActive":false},)"
            R"("route":null,"canStart":false,"canStop":false,"canSwitch":false,"tunSupported":true,)"
            R"("tunHint":"","detail":""})");
  // Checked on the struct because the serialized text does not carry the configured mode.
  EXPECT_FALSE(fallback.configured_mode.has_value());
}

}  // namespace
}  // namespace brimvale
