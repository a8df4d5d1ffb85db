// The stability loop of a driven application after a generated policy: what it says while the core
// is stopped or answers without the failover group, how it moves the group off "REJECT", off a failing
// exit and off an unusable manual pick, that it finds a node written with spaces around its name, that
// costs changed during its checks hold its write back, and that a cost save meeting its switch waits
// it out. The loop runs at a quick pace; the probe targets lie on loopback. Only the journal of the
// fake core, the application log, the stored costs and the status the driver answers are looked at.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/openai_stability.h"
#include "ai/stability_cycle.h"
#include "ai_headless_fixture.h"
#include "config/effective.h"
#include "storage/profile_documents.h"
#include "storage/profile_store.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Earliest start 300 ms after a cycle, whether its exit is watched or not; at the latest one second on.
constexpr std::string_view kQuickCadence = "--stability-cadence-ms=300,1000,300,1000";
constexpr std::string_view kGroupPath = "/proxies/%F0%9F%A4%96%20OpenAI%20%E8%87%AA%E5%8A%A8%E7%81%BE%E5%A4%87";
constexpr std::string_view kUs = "🇺🇸 美国 01";
constexpr std::string_view kJapan = "🇯🇵 日本 02";

// The Japanese node written with spaces around its name: the policy keeps it trimmed, the core knows
// it only by its name as written.
constexpr std::string_view kPaddedJapan = " 🇯🇵 日本 02 ";
constexpr std::string_view kPaddedNodes =
    "proxies:\n"
    "  - {name: \"🇺🇸 美国 01\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: \" 🇯🇵 日本 02 \", type: socks5, server: 127.0.0.2, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\", \" 🇯🇵 日本 02 \"]}\n"
    "rules:\n  - MATCH,Out\n";

// A node name as it appears in a request path: every byte but letters, digits and "-._~" as %XX.
std::string percent_encoded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::string_view("-._~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

class StabilityHeadless : public AiHeadless {
 protected:
  // A started core and a generated policy for the pasted profile: the loop has its failover group.
  std::unique_ptr<HeadlessChild> launch_with_policy(std::string_view cadence = kQuickCadence,
                                                    std::string_view source = kThreeNodes) {
    auto app = launch({std::string(cadence)});
    profile_ = paste_and_activate(*app, source);
    start_core(*app);
    generate(*app);
    return app;
  }

  void generate(HeadlessChild& app) {
    EXPECT_TRUE(ask(app, "start_openai_policy_generation", {{"profileId", profile_}}).contains("ok"));
    EXPECT_EQ(finished_task(app)["phase"], "completed");
  }

  // The loop's status as the driver reports it, once `holds` is true of it.
  json stability_once(HeadlessChild& app, const std::function<bool(const json&)>& holds) {
    json status;
    const bool reached = fake_core::eventually(
        [&] {
          status = ask(app, "local_route_status")["ok"]["stability"];
          return status.is_object() && holds(status);
        },
        60000ms);
    EXPECT_TRUE(reached) << status;
    return status;
  }
  json stability_saying(HeadlessChild& app, std::string_view message) {
    return stability_once(app, [message](const json& s) { return s["message"] == message; });
  }
  // A cycle has checked the nodes through the running core.
  json checked_stability(HeadlessChild& app) {
    return stability_once(app, [](const json& s) { return s["lastCheck"].is_number() && s["current"].is_string(); });
  }

  [[nodiscard]] fake_core::Reply controller(const std::string& method, const std::string& target,
                                            const std::string& body = "") const {
    return fake_core::raw_http(settings_.controller_port, method, target, body,
                               {{"Authorization", "Bearer " + settings_.controller_secret}});
  }
  [[nodiscard]] std::string group_now() const {
    return json::parse(controller("GET", std::string(kGroupPath)).body).value("now", "");
  }
  void select_behind_the_back(std::string_view node) const {
    ASSERT_EQ(controller("PUT", std::string(kGroupPath), json{{"name", node}}.dump()).status, 204);
  }

  // The cost input a page sends after reading `view`: value mode with unknown multipliers allowed.
  [[nodiscard]] json costs_input(const json& view, double max_multiplier, json nodes) const {
    return {{"profileId", profile_},
            {"profileRevision", view["profileRevision"]},
            {"revision", view["revision"]},
            {"mode", "value"},
            {"maxMultiplier", max_multiplier},
            {"allowUnknown", true},
            {"nodes", std::move(nodes)}};
  }

  [[nodiscard]] std::size_t journal_size() const { return fake_core::read_journal(journal()).size(); }
  [[nodiscard]] std::vector<json> entries_since(std::size_t from) const {
    std::vector<json> entries = fake_core::read_journal(journal());
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())));
    return entries;
  }
  static bool is_group_write(const json& entry) {
    return entry.value("kind", "") == "request" && entry.value("method", "") == "PUT" &&
           entry.value("target", "").starts_with("/proxies/");
  }
  // The names the failover group was pointed at since `from`.
  [[nodiscard]] std::vector<std::string> group_writes(std::size_t from) const {
    std::vector<std::string> names;
    for (const json& entry : entries_since(from))
      if (is_group_write(entry)) names.push_back(json::parse(entry["body"].get<std::string>())["name"]);
    return names;
  }

  // How many times the log holds `message`, repeats folded into one entry counted as written.
  [[nodiscard]] std::size_t times_logged(std::string_view message) const {
    const std::filesystem::path file = data() / storage::kAppLogFile;
    if (!std::filesystem::exists(file)) return 0;
    std::size_t count = 0;
    for (const StoredLogEntry& entry : read_app_log_file(file))
      if (entry.message == message) count += entry.count;
    return count;
  }

  std::string profile_;
};

TEST_F(StabilityHeadless, WithTheCoreStoppedItWaitsForTheCore) {
  auto app = launch({std::string(kQuickCadence)});
  profile_ = paste_and_activate(*app);
  generate(*app);
  const json waiting = stability_saying(*app, ai::kWaitingForCoreText);
  EXPECT_EQ(waiting["enabled"], true);
  EXPECT_EQ(waiting["running"], false);
  EXPECT_EQ(waiting["current"], nullptr);
  EXPECT_EQ(waiting["profileId"], profile_);
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(StabilityHeadless, ItKeepsTheExitWhileTheGroupIsMissingAndMovesTheGroupOffReject) {
  auto app = launch_with_policy();
  const json checked = checked_stability(*app);
  const std::string exit = group_now();
  EXPECT_EQ(checked["current"], exit);
  std::size_t probes = 0;
  for (const json& entry : entries_since(0)) {
    const std::string target = entry.value("target", "");
    if (target.find("/delay?") == std::string::npos) continue;
    ++probes;
    EXPECT_NE(target.find("url=http%3A%2F%2F127.0.0.1%3A9%2F"), std::string::npos) << "probed on loopback: " << target;
  }
  EXPECT_GT(probes, 0U);

  // The core answers its node list without the failover group: each cycle fails alone, the exit stays.
  json listed = json::parse(controller("GET", "/proxies").body);
  listed["proxies"].erase(std::string(profiles::kOpenAiGroupName));
  const std::size_t missing = journal_size();
  set_control({{"routes", {{{"method", "GET"}, {"path", "/proxies"}, {"status", 200}, {"body", listed.dump()}}}}});
  const json failing = stability_saying(*app, ai::kCycleFailedStatusText);
  EXPECT_EQ(failing["running"], false);
  std::size_t warned = 0;
  ASSERT_TRUE(fake_core::eventually([&] { return (warned = times_logged(ai::kCycleFailedLogLine)) > 0; }));
  ASSERT_TRUE(fake_core::eventually([&] { return times_logged(ai::kCycleFailedLogLine) > warned; }))
      << "the next failed cycle counts its warning again";
  EXPECT_EQ(group_writes(missing), std::vector<std::string>{});
  set_control(json::object());
  EXPECT_EQ(group_now(), exit);

  // Pointed at "REJECT" behind the application's back, the group goes to a verified node once.
  (void)stability_once(*app, [](const json& s) { return s["message"] != ai::kCycleFailedStatusText; });
  const std::size_t switches = times_logged(ai::kSwitchLogLine);
  const std::size_t rejected = journal_size();
  select_behind_the_back("REJECT");
  ASSERT_TRUE(fake_core::eventually([&] { return group_writes(rejected).size() > 1; }, 60000ms));
  const std::vector<std::string> writes = group_writes(rejected);
  ASSERT_EQ(writes.size(), 2U);
  const std::string& node = writes[1];
  EXPECT_NE(node, "REJECT");
  EXPECT_EQ(group_now(), node);
  const json moved = stability_saying(*app, ai::kSwitchedToNodeText);
  EXPECT_EQ(moved["current"], node);
  const auto chosen = std::ranges::find_if(moved["nodes"], [&](const json& n) { return n["name"] == node; });
  ASSERT_NE(chosen, moved["nodes"].end()) << moved;
  EXPECT_EQ((*chosen)["probeOk"], true) << *chosen;
  ASSERT_TRUE(fake_core::eventually([&] { return times_logged(ai::kSwitchLogLine) == switches + 1; }));

  // The next cycles keep it and write nothing.
  const std::size_t settled = journal_size();
  ASSERT_TRUE(fake_core::eventually([&] {
    const std::vector<json> later = entries_since(settled);
    return std::ranges::count_if(later, [](const json& e) { return e.value("target", "") == "/proxies"; }) >= 3;
  }));
  EXPECT_EQ(group_writes(settled), std::vector<std::string>{});
  EXPECT_EQ(times_logged(ai::kSwitchLogLine), switches + 1);
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(StabilityHeadless, ASwitchToANodeWrittenWithSpacesAroundItsNameGivesTheCoreThatName) {
  auto app = launch_with_policy(kQuickCadence, kPaddedNodes);
  (void)checked_stability(*app);
  // Only the padded node still passes: pointed at "REJECT", the group can go to it alone.
  set_control({{"nodes", {{kUs, {{"result", "error"}}}}}});
  const std::size_t before = journal_size();
  select_behind_the_back("REJECT");
  ASSERT_TRUE(fake_core::eventually([&] { return group_writes(before).size() > 1; }, 60000ms))
      << "the loop never moved the group off REJECT";
  EXPECT_EQ(group_writes(before), (std::vector<std::string>{"REJECT", std::string(kPaddedJapan)}));
  EXPECT_EQ(group_now(), kPaddedJapan);
  // The status names it as the policy keeps it.
  const json moved = stability_once(*app, [](const json& s) { return s["current"] == kJapan; });
  const auto node = std::ranges::find_if(moved["nodes"], [](const json& n) { return n["name"] == kJapan; });
  ASSERT_NE(node, moved["nodes"].end()) << moved;
  EXPECT_EQ((*node)["probeOk"], true) << *node;
  const std::string probe = "/proxies/" + percent_encoded(kPaddedJapan) + "/delay?";
  EXPECT_TRUE(std::ranges::any_of(entries_since(before),
                                  [&](const json& e) { return e.value("target", "").starts_with(probe); }))
      << "the node was checked by its name as written";
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(StabilityHeadless, CostsGivenANewRevisionDuringTheChecksLeaveTheGroupOnReject) {
  auto app = launch_with_policy();
  (void)checked_stability(*app);
  set_control({{"nodes", slow_nodes(2400ms)}});
  select_behind_the_back("REJECT");
  // The cycle that found "REJECT" is checking the other nodes.
  (void)stability_once(*app, [](const json& s) { return s["current"] == "REJECT" && s["running"] == true; });
  platform::LinuxFileSystem fs;
  const storage::ProfileStore store(fs);
  CostPreferences preferences;
  preferences.revision = 1;
  ASSERT_TRUE(storage::store_openai_costs(store, data(), Uuid::parse(profile_).value(), preferences));
  const std::size_t saved = journal_size();

  // The checks it was making all come back verified (each delay answered, then the core's own record
  // read), yet neither that cycle nor the ones after it write the group, which stays on "REJECT".
  ASSERT_TRUE(fake_core::eventually([&] {
    const std::vector<json> later = entries_since(saved);
    return std::ranges::count_if(later, [](const json& e) { return e.value("target", "") == "/proxies"; }) >= 4;
  }, 60000ms));
  std::set<std::string> verified;
  for (const json& entry : entries_since(saved)) {
    const std::string target = entry.value("target", "");
    if (entry.value("method", "") == "GET" && target.starts_with("/proxies/") && target.find('?') == std::string::npos)
      verified.insert(target);
  }
  EXPECT_EQ(verified.size(), 3U) << "each node's record read after its delay passed";
  EXPECT_EQ(group_writes(saved), std::vector<std::string>{});
  EXPECT_EQ(group_now(), "REJECT");
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(StabilityHeadless, AManualPickThatNoLongerQualifiesRejectsNewRequests) {
  auto app = launch_with_policy();
  (void)checked_stability(*app);
  const json metadata = json::parse(fake_core::read_file((data() / "profiles" / profile_ / "metadata.json").string()));
  const json picked = ask(*app, "select_proxy",
                          {{"group", profiles::kOpenAiGroupName},
                           {"proxy", kJapan},
                           {"profileId", profile_},
                           {"revisionId", metadata["activeRevisionId"]},
                           {"modeRevision", ask(*app, "get_manual_outbound")["ok"]["revision"]}});
  ASSERT_TRUE(picked.contains("ok")) << picked;
  EXPECT_EQ(stability_saying(*app, ai::kManualUsableText)["current"], kJapan);

  // Above the budget the pick leaves the failover group, and the loop keeps new requests away from it.
  const json view = ask(*app, "get_openai_costs", {{"profileId", profile_}})["ok"];
  const json input = costs_input(view, 2, {{{"name", kJapan}, {"multiplier", 3}}});
  const json saved = ask(*app, "save_openai_costs", {{"input", input}, {"confirmed", true}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  const json refused = stability_saying(*app, ai::kManualUnusableText);
  EXPECT_EQ(refused["current"], "REJECT");
  EXPECT_EQ(group_now(), "REJECT");

  const std::size_t before = journal_size();
  select_behind_the_back(kUs);
  ASSERT_TRUE(fake_core::eventually([&] { return group_writes(before).size() > 1; }, 60000ms));
  EXPECT_EQ(group_writes(before), (std::vector<std::string>{std::string(kUs), "REJECT"}));
  EXPECT_EQ(group_now(), "REJECT");
  EXPECT_EQ(stability_saying(*app, ai::kManualUnusableText)["current"], "REJECT");
  EXPECT_EQ(times_logged(ai::kSwitchLogLine), 0U) << "a manual pick's refusal writes no log line";
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(StabilityHeadless, ACostSaveRightAfterAnotherWaitsOutTheLoopHoldingTheLockForItsSwitch) {
  auto app = launch_with_policy();
  (void)checked_stability(*app);
  const json view = ask(*app, "get_openai_costs", {{"profileId", profile_}})["ok"];
  const json first = ask(*app, "save_openai_costs", {{"input", costs_input(view, 3, json::array())}, {"confirmed", true}});
  ASSERT_TRUE(first.contains("ok")) << first;

  // The core answers the next two writes of the group 800 ms late: this test's own, which points it at
  // "REJECT", then the loop's, which moves it to a node while the loop holds the configuration-change
  // lock.
  set_control({{"routes", {{{"method", "PUT"}, {"path", kGroupPath}, {"delayMs", 800}, {"times", 2}}}}});
  const std::size_t before = journal_size();
  select_behind_the_back("REJECT");
  ASSERT_TRUE(fake_core::eventually([&] { return group_writes(before).size() > 1; }, 60000ms));

  // The second save comes while the loop's write is under way and waits it out.
  const json input = costs_input(first["ok"], 2.5, {{{"name", kJapan}, {"multiplier", 1.5}}});
  const json second = ask(*app, "save_openai_costs", {{"input", input}, {"confirmed", true}});
  ASSERT_TRUE(second.contains("ok")) << second;
  EXPECT_EQ(second["ok"]["revision"], 2);
  const json stored = json::parse(fake_core::read_file((data() / "profiles" / profile_ / "openai-costs.json").string()));
  EXPECT_EQ(stored["revision"], 2);
  EXPECT_EQ(stored["maxMultiplier"], 2.5);
  EXPECT_EQ(stored["nodes"].size(), 1U) << stored;
  EXPECT_EQ(stored["nodes"][std::string(kJapan)]["multiplier"], 1.5) << stored;
  const std::vector<std::string> writes = group_writes(before);
  EXPECT_NE(writes[1], "REJECT") << "the loop's switch went through beside the saves";
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(StabilityHeadless, AFailingExitIsKeptAtItsFirstFailedCycleAndReplacedAtItsNextEscalatedFailure) {
  // Cycles four seconds apart while the exit is watched, so the kept exit's message stays to be read.
  auto app = launch_with_policy("--stability-cadence-ms=300,1000,300,4000");
  const json checked = checked_stability(*app);
  const std::string exit = checked["current"];
  ASSERT_EQ(group_now(), exit);
  const std::size_t before = journal_size();
  set_control({{"nodes", {{exit, {{"result", "error"}}}}}});

  const json kept = stability_saying(*app, ai::kExitKeptAfterFailureText);
  EXPECT_EQ(kept["current"], exit);
  EXPECT_EQ(group_writes(before), std::vector<std::string>{}) << "kept at its first failed cycle";

  ASSERT_TRUE(fake_core::eventually([&] { return !group_writes(before).empty(); }, 120000ms));
  const std::vector<std::string> writes = group_writes(before);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_NE(writes[0], exit);
  EXPECT_NE(writes[0], "REJECT");
  EXPECT_EQ(group_now(), writes[0]);
  // The exit's robots file is checked twice in the first failed cycle and in the switching one, and
  // once in each cycle between them (a cycle lies between two reads of the node list; a check's
  // first request carries the expected status, its retry after the 503 does not).
  const std::vector<json> later = entries_since(before);
  const auto write = std::ranges::find_if(later, is_group_write);
  const std::string exit_robots = "/proxies/" + percent_encoded(exit) + "/delay?";
  std::vector<int> per_cycle{0};
  for (auto entry = later.begin(); entry != write; ++entry) {
    const std::string target = entry->value("target", "");
    if (target == "/proxies" && per_cycle.back() != 0) per_cycle.push_back(0);
    if (target.starts_with(exit_robots) && target.find("robots.txt") != std::string::npos &&
        target.find("expected=") != std::string::npos)
      ++per_cycle.back();
  }
  if (per_cycle.back() == 0) per_cycle.pop_back();
  ASSERT_GE(per_cycle.size(), 3U) << ::testing::PrintToString(per_cycle);
  EXPECT_EQ(per_cycle.front(), 2) << ::testing::PrintToString(per_cycle);
  EXPECT_EQ(per_cycle.back(), 2) << ::testing::PrintToString(per_cycle);
  EXPECT_TRUE(std::all_of(per_cycle.begin() + 1, per_cycle.end() - 1, [](int checks) { return checks == 1; }))
      << "no second escalation within 24 s: " << ::testing::PrintToString(per_cycle);

  const json moved = stability_saying(*app, ai::kSwitchedToNodeText);
  const auto failed = std::ranges::find_if(moved["nodes"], [&](const json& n) { return n["name"] == exit; });
  ASSERT_NE(failed, moved["nodes"].end()) << moved;
  EXPECT_GT((*failed)["cooldownSeconds"].get<std::uint64_t>(), 0U) << "the failing exit is held off";
  EXPECT_EQ((*failed)["rank"], nullptr);
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace brimvale::testing
