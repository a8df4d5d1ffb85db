// Stability cycles of a whole application against the fake core, run one at a time on a clock the
// test moves: what the cycle answers, the status it leaves, the log lines and what reached the core.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/openai_stability.h"
#include "ai/stability_cycle.h"
#include "app/commands/proxies.h"
#include "nodes/node_selection.h"
#include "nodes/proxy_list.h"
#include "platform/linux_file_system.h"
#include "storage/profile_documents.h"
#include "storage/profile_references.h"
#include "storage/settings_store.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/manual_clock.h"

namespace brimvale::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kFirst = "🇺🇸 美国 01";
constexpr std::string_view kSecond = "🇺🇸 美国 02";
// Part of the profile, its policy and some of the groups below, yet the manager must not choose
// it, because its region is not supported.
constexpr std::string_view kRussia = "🇷🇺 俄罗斯 03";

const ProbeTargets kCycleTargets{.chatgpt_url = "http://127.0.0.1:9/robots.txt",
                            .openai_api_url = "http://127.0.0.1:9/v1/models"};

// Each node has a server address of its own, so no two of them count as the same host.
constexpr const char* kSource = R"(proxies:
  - {name: "🇺🇸 美国 01", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "🇺🇸 美国 02", type: socks5, server: 127.0.0.2, port: 2}
  - {name: "🇷🇺 俄罗斯 03", type: socks5, server: 127.0.0.3, port: 3}
rules:
  - MATCH,DIRECT
)";

// Keeps a pointer to the clock, so the clock must outlive the application built from these
// options.
app::ApplicationOptions options(const Clock& clock) {
  app::ApplicationOptions chosen;
  chosen.stability_clock = &clock;
  chosen.probe_targets = kCycleTargets;
  return chosen;
}

class StabilityCycles : public ::testing::Test {
 protected:
  // clock_ is already built when its address goes into the options, because it is declared before
  // core_. The body leaves an active profile with an enabled policy in AI mode; the core is not
  // started, which the first test relies on.
  StabilityCycles() : core_(test::FakeCoreApp::Options{.application = options(clock_)}) {
    dir_ = core_.data_folder();
    const storage::ProfileStore& store = app().profile_store();
    const auto record = store.create_profile_record(dir_, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    EXPECT_TRUE(record);
    OpenAiPolicy policy;
    policy.enabled = true;
    policy.benchmark_version = 2;
    for (const std::string_view name : {kFirst, kSecond, kRussia}) {
      OpenAiNodeScore score;
      score.name = std::string(name);
      // The stored figures are the same for all three nodes, so they give none of them an
      // advantage over the others.
      score.latency_ms = 100;
      score.connection_samples = 2;
      score.connection_successes = 2;
      policy.selected_nodes.push_back(std::move(score));
    }
    const auto revision =
        store.create_config_revision(dir_, record->id, kSource, kSource, std::nullopt, ValidationReport{}, policy);
    EXPECT_TRUE(revision);
    // Activation comes before the profile record is loaded below, so writing that record back with
    // the policy keeps what activation stored in it.
    EXPECT_TRUE(store.activate_config_revision(dir_, record->id, revision->id, true, std::nullopt,
                                               storage::persistent_state_writer(fs_)));
    // The profile's own record carries the policy the stability manager reads.
    ProfileRecord stored = store.load_profile_record(dir_, record->id).value();
    stored.openai_policy = policy;
    EXPECT_TRUE(store.store_profile_record(dir_, stored));
    // AI routing is the outbound mode the manager works in (a new data folder starts in manual mode).
    AppSettings ai_mode = core_.app().load_settings(dir_).value();
    ai_mode.proxy_mode = ProxyMode::Ai;
    EXPECT_TRUE(storage::store_app_settings(fs_, dir_, ai_mode));
    profile_ = record->id;
  }

  [[nodiscard]] app::Application& app() { return core_.app(); }
  [[nodiscard]] AppSettings settings() { return app().load_settings(dir_).value(); }

  // Runs the core with the failover group over `members`, its first member selected.
  void start(const std::vector<std::string_view>& members, json nodes = json::object()) {
    // The script is set before the core starts. Nodes without an entry of their own pass at 30 ms,
    // so a test lists just the nodes that should behave differently.
    core_.set_control({{"healthChecks", false}, {"nodes", std::move(nodes)}, {"defaultNode", passing()}});
    const AppSettings s = settings();
    std::string list;
    // Each name is followed by a comma, the last one too; a YAML flow list allows that.
    for (const std::string_view member : members) list += fmt::format("\"{}\", ", member);
    // The configuration is written out here instead of being generated from the profile, so the
    // test decides the members and their order. Port and secret come from the stored settings,
    // since the application uses those to reach the controller.
    core_.start_core(fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: \"{}\"\n{}"
                                 "proxy-groups:\n  - {{name: \"🤖 OpenAI 自动灾备\", type: select, proxies: [{}]}}\n",
                                 s.mixed_port, s.controller_port, s.controller_secret, kSource, list));
  }

  static json passing() { return {{"delay", 30}, {"status", 200}}; }
  static json failing() { return {{"result", "error"}}; }

  // Runs one cycle to its end on the test thread and returns its raw result. Unlike
  // reported_cycle, it writes no failure line to the log.
  Result<void> cycle() { return *core_.test_app().runtime().block_on(run_stability_cycle(app().stability(), app().stability_services())); }
  // Runs a cycle the way that turns its error into the failed status text and a log line, and
  // answers just whether it went well.
  bool reported_cycle() {
    return *core_.test_app().runtime().block_on(run_reported_cycle(app().stability(), app().stability_services()));
  }

  [[nodiscard]] StabilityStatus status() { return app().stability().status_snapshot(); }

  // Asks the core itself, not the application, so the answer cannot come from the manager's own
  // idea of the exit. The path is the group's name as percent-encoded UTF-8.
  [[nodiscard]] std::string group_now() {
    const AppSettings s = settings();
    const auto reply = fake_core::raw_http(s.controller_port, "GET", "/proxies/%F0%9F%A4%96%20OpenAI%20%E8%87%AA%E5%8A%A8%E7%81%BE%E5%A4%87",
                                           "", {{"Authorization", "Bearer " + s.controller_secret}});
    return json::parse(reply.body).value("now", "");
  }

  // Changes the group at the controller without telling the application. The request also lands in
  // the journal, so group_writes lists it next to the manager's own writes.
  void select_behind_the_back(std::string_view node) {
    const AppSettings s = settings();
    const auto reply = fake_core::raw_http(s.controller_port, "PUT", "/proxies/%F0%9F%A4%96%20OpenAI%20%E8%87%AA%E5%8A%A8%E7%81%BE%E5%A4%87",
                                           json{{"name", node}}.dump(),
                                           {{"Authorization", "Bearer " + s.controller_secret}});
    ASSERT_EQ(reply.status, 204);
  }

  // The group writes that reached the core, as the names they chose (the test's own included).
  [[nodiscard]] std::vector<std::string> group_writes() const {
    std::vector<std::string> names;
    for (const json& entry : core_.journal()) {
      if (entry["kind"] != "request" || entry["method"] != "PUT" || !entry["target"].get<std::string>().starts_with("/proxies/"))
        continue;
      names.push_back(json::parse(entry["body"].get<std::string>())["name"].get<std::string>());
    }
    return names;
  }

  [[nodiscard]] std::size_t log_count(std::string_view message) {
    std::size_t count = 0;
    // One stored line can stand for several occurrences, so its count is added instead of counting
    // lines.
    for (const auto& line : log_.lines())
      if (line.message == message) count += line.count;
    return count;
  }

  test::InstalledAppLog log_;
  // Must stay declared before core_, which holds a pointer to it through the options. Cycles run
  // without any real waiting between them; time passes for the manager when a test calls advance.
  test_support::ManualClock clock_;
  platform::LinuxFileSystem fs_;
  test::FakeCoreApp core_;
  std::filesystem::path dir_;
  Uuid profile_;
};

TEST_F(StabilityCycles, WithTheCoreStoppedTheStatusWaitsForIt) {
  // A stopped core is not an error for the cycle: it succeeds and leaves a waiting text. The
  // policy still shows as enabled, with no exit named.
  ASSERT_TRUE(cycle());
  const StabilityStatus s = status();
  EXPECT_EQ(s.message, kWaitingForCoreText);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.current);
}

TEST_F(StabilityCycles, AMissingGroupFailsEachCycleWithOneWarningAndKeepsTheExit) {
  core_.set_control({{"healthChecks", false}});
  const AppSettings s = settings();
  // Started without the start helper, because that one always adds the group and this test needs a
  // configuration without it.
  core_.start_core(fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: \"{}\"\n{}", s.mixed_port,
                               s.controller_port, s.controller_secret, kSource));
  EXPECT_EQ(cycle().error().text, kGroupNotLoadedText);
  EXPECT_FALSE(reported_cycle());
  EXPECT_EQ(status().message, kCycleFailedStatusText);
  // The count is 1 although two cycles have failed by now: the plain cycle above returned its
  // error without logging it.
  EXPECT_EQ(log_count(kCycleFailedLogLine), 1u);
  EXPECT_FALSE(reported_cycle());
  EXPECT_EQ(log_count(kCycleFailedLogLine), 2u);
  EXPECT_TRUE(group_writes().empty());
}

TEST_F(StabilityCycles, AGroupPointedAtRejectBehindTheBackGoesToAVerifiedNodeWithOneWarning) {
  // REJECT is the first member, so the group starts out on it and blocks traffic until a cycle
  // moves it.
  start({"REJECT", kFirst, kSecond, kRussia});
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), kFirst);
  EXPECT_EQ(status().message, kSwitchedToNodeText);
  EXPECT_EQ(status().current, std::string(kFirst));
  EXPECT_TRUE(status().last_switch);
  EXPECT_EQ(log_count(kSwitchLogLine), 1u);

  clock_.advance(10s);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(log_count(kSwitchLogLine), 1u) << "a kept exit writes nothing";

  select_behind_the_back("REJECT");
  clock_.advance(10s);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), kFirst);
  EXPECT_EQ(log_count(kSwitchLogLine), 2u);
  const auto writes = group_writes();
  // The writes are the first switch, the test's own change to REJECT and the switch back, so
  // kFirst appears twice. The cycle in between kept the exit and wrote nothing.
  EXPECT_EQ(std::ranges::count(writes, std::string(kFirst)), 2);
  EXPECT_TRUE(std::ranges::none_of(writes, [](const std::string& n) { return n == kRussia; }))
      << "a node of an unsupported region is never a candidate";
}

TEST_F(StabilityCycles, ANodeListOvertakenByASwitchIsRefusedAsChanged) {
  start({"REJECT", kFirst, kSecond});
  const nodes::SelectionServices services = app::selection_services(app());
  // Taken while the group still points at REJECT. The cycle that follows switches the exit, which
  // makes this snapshot outdated.
  const auto snapshot = nodes::snapshot_proxy_list_context(services, dir_);
  ASSERT_TRUE(snapshot) << snapshot.error().text;
  ASSERT_TRUE(cycle());
  ASSERT_EQ(group_now(), kFirst);
  EXPECT_EQ(nodes::verify_proxy_list_context(services, dir_, *snapshot),
            Result<void>(fail(nodes::context_changed_error())));
  // The counterpart: this snapshot is taken after the switch, and the next cycle leaves the exit
  // alone, so it must still be accepted.
  const auto fresh = nodes::snapshot_proxy_list_context(services, dir_);
  ASSERT_TRUE(fresh);
  clock_.advance(10s);
  ASSERT_TRUE(cycle());
  ASSERT_EQ(group_now(), kFirst);
  EXPECT_TRUE(nodes::verify_proxy_list_context(services, dir_, *fresh)) << "a cycle that kept the exit changed nothing";
}

TEST_F(StabilityCycles, CostsSavedDuringTheChecksLeaveTheGroupAlone) {
  // The 2400 ms answers keep the checks running long enough for the other thread to save new costs
  // before the cycle reaches its decision.
  start({"REJECT", kFirst, kSecond}, {{std::string(kFirst), {{"delay", 2400}, {"status", 200}}},
                                      {std::string(kSecond), {{"delay", 2400}, {"status", 200}}}});
  std::thread saving([&] {
    // Waits for the first delay test in the journal, so the save falls within the checks and not
    // before them, where the cycle would simply start with the new costs.
    ASSERT_TRUE(fake_core::eventually([&] { return core_.journal_count("delay") > 0; }, 20s));
    CostPreferences preferences;
    // Differs from the default revision 0, which lets the cycle notice that the costs it began
    // with are no longer the stored ones.
    preferences.revision = 1;
    ASSERT_TRUE(storage::store_openai_costs(app().profile_store(), dir_, profile_, preferences));
  });
  // The cycle reports success although it gave up its result; the sign of that is the group, which
  // nobody wrote to.
  ASSERT_TRUE(cycle());
  // Joined before the checks, so the save has finished and the thread no longer uses the fixture.
  saving.join();
  EXPECT_TRUE(group_writes().empty());
  EXPECT_EQ(group_now(), "REJECT");
  EXPECT_FALSE(status().running) << "marked changed";
}

TEST_F(StabilityCycles, ACycleUnderWayWhenAnUpdateStopsTheLoopLeavesTheGroupAlone) {
  start({"REJECT", kFirst, kSecond}, {{std::string(kFirst), {{"delay", 2400}, {"status", 200}}},
                                      {std::string(kSecond), {{"delay", 2400}, {"status", 200}}}});
  // As with the costs, the stop is held back until a delay test is in the journal, so it meets a
  // cycle that is already checking nodes.
  std::thread stopping([&] {
    ASSERT_TRUE(fake_core::eventually([&] { return core_.journal_count("delay") > 0; }, 20s));
    // The step an update installation and the shutdown stop the loop with.
    app().shutdown_wiring().subsystems.stop_stability_loop();
  });
  ASSERT_TRUE(cycle());
  stopping.join();
  // The stop request stays visible after the cycle has ended. The cycle itself still returned
  // success, but it did not write its choice to the group.
  EXPECT_TRUE(app().stability().stop_requested());
  EXPECT_TRUE(group_writes().empty());
  EXPECT_EQ(group_now(), "REJECT");
}

TEST_F(StabilityCycles, AnUnusableManualPickRejectsNewRequests) {
  // kFirst is selected at the start and REJECT stands third, so ending on REJECT takes a real
  // switch by the manager.
  start({kFirst, kSecond, "REJECT", kRussia});
  // The manual pick is the node of the unsupported region. The manager does not replace it with a
  // healthy node of its own choice but blocks new requests, although kFirst and kSecond would both
  // pass.
  ASSERT_TRUE(storage::store_openai_selection(app().profile_store(), dir_, profile_, kRussia));
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), "REJECT");
  EXPECT_EQ(status().message, kManualUnusableText);
  EXPECT_EQ(status().current, std::string("REJECT"));
  EXPECT_EQ(log_count(kSwitchLogLine), 0u) << "the manual branch writes no log line";

  // A usable pick takes the group off REJECT in the very next cycle, without the clock moving.
  ASSERT_TRUE(storage::store_openai_selection(app().profile_store(), dir_, profile_, kSecond));
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), kSecond);
  EXPECT_EQ(status().message, kManualUsableText);
}

TEST_F(StabilityCycles, AFailingExitIsKeptOnceAndReplacedAtItsNextEscalatedFailure) {
  // REJECT is not a member here, and kFirst, the selected exit, fails each check while kSecond
  // passes by default.
  start({kFirst, kSecond}, {{std::string(kFirst), failing()}});
  // The first failure alone does not move the exit, even though a working backup exists.
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), kFirst);
  EXPECT_EQ(status().message, kExitKeptAfterFailureText);

  clock_.advance(10s);  // too soon for a second check of the exit: its failure does not count
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), kFirst);
  EXPECT_TRUE(group_writes().empty());

  // This is 25 seconds after the first cycle, far enough for the failure to count as the second
  // one. The earlier cycle at 10 seconds did not count, so the exit changes now and not before.
  clock_.advance(15s);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(group_now(), kSecond);
  // Exactly one write over the three cycles: neither of the first two touched the group.
  EXPECT_EQ(group_writes(), (std::vector<std::string>{std::string(kSecond)}));
  EXPECT_EQ(status().message, kSwitchedToNodeText);
  const StabilityStatus s = status();
  const auto first = std::ranges::find_if(s.nodes, [](const StabilityNodeRank& n) { return n.name == kFirst; });
  ASSERT_NE(first, s.nodes.end());
  // With a hold-off running and no rank, the node that just failed is not in line to be chosen
  // again right away.
  EXPECT_GT(first->cooldown_seconds, 0u) << "the failing exit is held off";
  EXPECT_FALSE(first->rank);
}

}  // namespace
}  // namespace brimvale::ai
