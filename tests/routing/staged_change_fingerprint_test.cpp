// The routing context's fingerprint: the twelve keys in their order, equal inputs giving equal texts,
// and every listed input changing the text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routing/staged_change.h"
#include "util/rfc3339.h"

namespace brimvale::routing {
namespace {

// Holds the four arguments of `fingerprint_text`, so a test can alter one of them and leave the
// rest alone. Default construction means no profile and no revision.
struct Inputs {
  std::optional<ProfileRecord> profile;
  std::optional<Uuid> revision;
  AppSettings settings;
  RuntimeStatus core;

  [[nodiscard]] std::string text() const { return fingerprint_text(profile, revision, settings, core); }
};

// Gives a fresh copy on each call with fixed ids and times, so two calls have to yield the same
// text. Network mode, proxy mode and manual outbound are left at their defaults, which the first
// test expects as `manual`, `ai` and null.
Inputs running_profile() {
  Inputs in;
  ProfileRecord record;
  record.id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  record.display_name = "Home";
  in.profile = record;
  in.revision = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  in.settings.mixed_port = 7890;
  in.settings.controller_port = 9090;
  in.settings.controller_secret = "s3cret";
  in.settings.proxy_mode_revision = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  in.core.phase = CoreRunState::Running;
  in.core.pid = 4242;
  in.core.started_at = *parse_rfc3339("2026-12-15T10:00:00Z");
  return in;
}

TEST(RoutingFingerprint, HoldsTheTwelveKeysInOrder) {
  // `ordered_json` keeps the keys as they stand in the text; plain `json` would sort them and hide
  // a wrong order.
  const auto print = nlohmann::ordered_json::parse(running_profile().text());
  std::vector<std::string> keys;
  for (const auto& [key, value] : print.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "profile", "networkMode", "mixedPort", "controllerPort", "secret",
                                            "manualOutbound", "proxyMode", "proxyModeRevision", "phase", "pid",
                                            "startedAt"}));
  EXPECT_EQ(print["active"], nlohmann::ordered_json::array({"11111111-2222-4333-8444-555555555555",
                                                            "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}));
  // The profile is embedded as a string that itself holds JSON, so it needs a second parse before
  // its keys can be read.
  EXPECT_TRUE(print["profile"].is_string());
  EXPECT_EQ(nlohmann::json::parse(print["profile"].get<std::string>())["displayName"], "Home");
  EXPECT_EQ(print["networkMode"], "manual");
  EXPECT_EQ(print["mixedPort"], 7890);
  EXPECT_EQ(print["secret"], "s3cret");
  EXPECT_EQ(print["manualOutbound"], nullptr);
  EXPECT_EQ(print["proxyMode"], "ai");
  EXPECT_EQ(print["phase"], "running");
  EXPECT_EQ(print["pid"], 4242);

  // Without a profile the keys remain: `active`, `pid` and `startedAt` become null, while
  // `profile` becomes an empty string.
  Inputs none;
  const auto empty = nlohmann::ordered_json::parse(none.text());
  EXPECT_EQ(empty["active"], nullptr);
  EXPECT_EQ(empty["profile"], "");
  EXPECT_EQ(empty["pid"], nullptr);
  EXPECT_EQ(empty["startedAt"], nullptr);
}

TEST(RoutingFingerprint, EqualInputsGiveEqualTextsAndEveryListedChangeAnother) {
  const std::string base = running_profile().text();
  EXPECT_EQ(running_profile().text(), base);
  // Each entry must set a value that differs from `running_profile`, defaults included, or its
  // check fails. The `profile record` entry dereferences the profile, so the starting state has to
  // have one.
  const std::vector<std::pair<std::string_view, std::function<void(Inputs&)>>> changes = {
      {"no profile", [](Inputs& in) { in.profile.reset(); }},
      {"revision", [](Inputs& in) { in.revision = Uuid::generate_v4(); }},
      {"profile record", [](Inputs& in) { in.profile->routing_mode = RoutingMode::Global; }},
      {"network mode", [](Inputs& in) { in.settings.network_mode = NetworkMode::Tun; }},
      {"mixed port", [](Inputs& in) { in.settings.mixed_port = 7891; }},
      {"controller port", [](Inputs& in) { in.settings.controller_port = 9091; }},
      {"secret", [](Inputs& in) { in.settings.controller_secret = "other"; }},
      {"manual outbound", [](Inputs& in) { in.settings.manual_outbound = ManualOutbound{Uuid::generate_v4(), "HK", "id"}; }},
      {"proxy mode", [](Inputs& in) { in.settings.proxy_mode = ProxyMode::Manual; }},
      {"proxy mode revision", [](Inputs& in) { in.settings.proxy_mode_revision = Uuid::generate_v4(); }},
      {"core phase", [](Inputs& in) { in.core.phase = CoreRunState::Crashed; }},
      {"core pid", [](Inputs& in) { in.core.pid = 4243; }},
      {"core start", [](Inputs& in) { in.core.started_at = *parse_rfc3339("2026-12-15T10:00:01Z"); }},
  };
  for (const auto& [name, change] : changes) {
    // Starting again from the unchanged state keeps the changes from adding up, so a differing
    // text is due to this one entry.
    Inputs in = running_profile();
    change(in);
    EXPECT_NE(in.text(), base) << name;
  }
}

}  // namespace
}  // namespace brimvale::routing
