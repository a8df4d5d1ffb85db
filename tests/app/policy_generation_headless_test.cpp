// The AI policy generation as a tool driving brimvale-headless sees it, with the fake core as both the
// user's core and the private benchmark core: a generation from the start to the stored revision, one
// an import asks for, the starts it refuses, a cancel during the first check, and an application
// killed while its benchmark core runs.

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/openai_cost.h"
#include "ai_headless_fixture.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/subscription_server.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Adds one helper to the shared headless fixture, so that a test can state a rule about a whole
// set of configurations instead of the last one only.
class PolicyGenerationHeadless : public AiHeadless {
 protected:
  // Every configuration the core was given: the active one, each revision's, and each load.
  std::vector<std::string> configs_the_core_received(const std::string& profile) const {
    // The list may hold the same text more than once, for example active.yaml and the active
    // revision's effective.yaml. Tests therefore check a lower bound on its size. The benchmark
    // core's own benchmark.yaml is not read here.
    std::vector<std::string> configs{fake_core::read_file((data() / "runtime" / "active.yaml").string())};
    for (const auto& revision : std::filesystem::directory_iterator(data() / "profiles" / profile / "revisions"))
      configs.push_back(fake_core::read_file((revision.path() / "effective.yaml").string()));
    // Journal entries differ in kind and may lack these fields, hence the lookups with defaults.
    // The body is parsed only once the entry is known to be a PUT to /configs.
    for (const json& entry : fake_core::read_journal(journal()))
      if (entry.value("kind", "") == "request" && entry.value("method", "") == "PUT" && entry.value("target", "").starts_with("/configs"))
        configs.push_back(json::parse(entry["body"].get<std::string>())["payload"]);
    return configs;
  }
};

TEST_F(PolicyGenerationHeadless, ThreeNodesAreBenchmarkedInAPrivateCoreAndCommittedAsANewRevision) {
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  // The user's core runs before the generation starts, because the end of the test reads the
  // failover group from the running core.
  const json started_core = ask(*app, "start_active_profile");
  ASSERT_EQ(started_core["ok"]["state"], "running") << started_core;

  // The start answers at once with a snapshot in the preparing phase; the work goes on in the
  // background and finished_task waits for its end.
  const json started = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  ASSERT_TRUE(started.contains("ok")) << started;
  EXPECT_EQ(started["ok"]["phase"], "preparing");
  EXPECT_EQ(started["ok"]["message"], "正在准备独立 Mihomo 检测环境");
  EXPECT_EQ(started["ok"]["running"], true);
  EXPECT_EQ(started["ok"]["profileId"], profile);

  const json task = finished_task(*app);
  EXPECT_EQ(task["phase"], "completed") << task;
  EXPECT_EQ(task["message"], "已生成 3 个节点，3 个候选通过检测");
  EXPECT_EQ(task["error"], nullptr);
  EXPECT_EQ(task["completed"], 3);
  EXPECT_EQ(task["total"], 3);
  EXPECT_TRUE(task["outlet"].is_string()) << task;
  // The numbers form a funnel: 3 extracted, less 0 for region and 0 for cost, leaves 3 eligible,
  // and those are tested, reached, passed and selected. Comparing the whole object also fails on
  // an added or missing counter.
  EXPECT_EQ(task["diagnostics"],
            (json{{"extracted", 3}, {"excludedRegion", 0}, {"excludedCost", 0}, {"eligible", 3}, {"tested", 3},
                  {"reachable", 3}, {"qualityPassed", 3}, {"selected", 3}}));
  EXPECT_EQ(task["result"]["benchmarkVersion"], 2);
  EXPECT_EQ(task["result"]["candidateCount"], 3);

  // The profile's new revision carries the policy, and the running core its failover group.
  const auto metadata = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  // The policy is stored per revision, so metadata.json is read first to learn which revision
  // folder is the active one after the commit.
  const std::string revision = metadata.value("activeRevisionId", "");
  const auto validation = json::parse(
      fake_core::read_file((data() / "profiles" / profile / "revisions" / revision / "validation.json").string()));
  EXPECT_EQ(validation["openaiPolicy"]["benchmarkVersion"], 2);
  EXPECT_EQ(validation["openaiPolicy"]["enabled"], true);
  EXPECT_EQ(validation["openaiPolicy"]["autoMaintain"], true);
  EXPECT_EQ(validation["openaiPolicy"]["selectedNodes"].size(), 3U);
  const std::string effective =
      fake_core::read_file((data() / "profiles" / profile / "revisions" / revision / "effective.yaml").string());
  EXPECT_NE(effective.find("🤖 OpenAI 自动灾备"), std::string::npos);

  // One benchmark core, on loopback, probed with both expectations at full strength.
  const std::vector<json> runs = benchmark_runs();
  ASSERT_EQ(runs.size(), 1U);
  // In the recorded command line argv[2] is the core's working folder and argv[4] its
  // configuration file, which has to lie inside that folder.
  const std::string folder = runs[0]["argv"][2];
  EXPECT_EQ(runs[0]["argv"][4], folder + "/benchmark.yaml");
  EXPECT_TRUE(folder.starts_with((data() / "benchmarks" / "openai-").string())) << folder;
  // The user's core and the benchmark core write to one journal. The pid from the run's entry
  // separates their lines, without which the user's listeners would be counted too.
  const std::uint64_t pid = runs[0]["pid"];
  std::set<std::string> expected;
  std::size_t listeners = 0;
  std::uint64_t most_in_flight = 0;
  for (const json& entry : fake_core::read_journal(journal())) {
    if (entry.value("pid", 0ULL) != pid) continue;
    const std::string kind = entry.value("kind", "");
    if (kind == "listening") {
      ++listeners;
      // A listening entry carries its address under either controller or mixed. Whichever it is,
      // the address must be on loopback, and the count below allows two listeners in total.
      const std::string address = entry.contains("controller") ? entry["controller"] : entry["mixed"];
      EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    }
    // Each delay entry tells how many probes were open at that moment. The highest value is kept,
    // so the bounds below test the peak and not an average.
    if (kind == "delay") most_in_flight = std::max<std::uint64_t>(most_in_flight, entry.value("inFlight", std::uint64_t{0}));
    if (kind == "request" && entry.value("target", "").find("/delay?") != std::string::npos) {
      const std::string target = entry["target"];
      EXPECT_NE(target.find("timeout=5000"), std::string::npos) << target;
      const auto at = target.find("expected=");
      // The text "expected=" is 9 characters long and a status has 3 digits, so "expected=401"
      // yields "401". Targets without the parameter are skipped, and the set folds the repeats
      // from several nodes.
      if (at != std::string::npos) expected.insert(target.substr(at + 9, 3));
    }
  }
  EXPECT_EQ(listeners, 2U);
  EXPECT_EQ(expected, (std::set<std::string>{"200", "401"}));
  // A peak of zero would mean that no delay entry was matched, and the upper bound of 16 would
  // then hold without proving anything.
  EXPECT_GT(most_in_flight, 0U);
  EXPECT_LE(most_in_flight, 16U);
  expect_benchmark_gone(runs[0]);

  // The node list of the running core carries each node's cost, the costs read, and the profile with its
  // policy on starts again.
  const json proxies = ask(*app, "get_proxies");
  ASSERT_TRUE(proxies.contains("ok")) << proxies;
  EXPECT_TRUE(proxies["ok"]["proxies"].contains("🤖 OpenAI 自动灾备"));
  // The node is looked up under its full name, flag included, as the core lists it. The multiplier
  // only has to be present, since this test saved no costs.
  const json& node = proxies["ok"]["proxies"]["🇺🇸 美国 01"];
  EXPECT_TRUE(node.contains("trafficMultiplier")) << node;
  EXPECT_EQ(node["withinCostBudget"], true) << node;
  const json costs = ask(*app, "get_openai_costs", {{"profileId", profile}});
  ASSERT_TRUE(costs.contains("ok")) << costs;
  EXPECT_EQ(costs["ok"]["nodes"].size(), 3U);
  EXPECT_TRUE(ask(*app, "stop_mihomo").contains("ok"));
  const json restarted = ask(*app, "start_active_profile");
  EXPECT_EQ(restarted["ok"]["state"], "running") << restarted;

  // Exit code 0 shows that the application ended in order and did not crash on the way out; its
  // error output is printed if the check fails.
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// What a subscription may carry that would open listeners beyond loopback or leave a group empty, and
// a node whose name has surrounding spaces: the profile starts, generates, and no configuration the
// core is given listens beyond loopback or holds an empty group.
constexpr std::string_view kListeningNodes =
    "dns: {enable: true, listen: '0.0.0.0:1053', nameserver: [127.0.0.1]}\n"
    "tuic-server: {enable: true, listen: '0.0.0.0:10443'}\n"
    "ss-config: 'ss://aes-128-gcm:pw@0.0.0.0:8388'\n"
    "vmess-config: 'vmess://aes-128-gcm:id@0.0.0.0:10086'\n"
    "proxies:\n"
    "  - {name: \"🇺🇸 美国 01\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: \"🇺🇸 美国 11 padded \", type: socks5, server: 127.0.0.4, port: 4}\n"
    "  - {name: \"剩余流量：10 GB\", type: socks5, server: 127.0.0.9, port: 9}\n"
    "  - {name: \"套餐到期：2030-01-01\", type: socks5, server: 127.0.0.9, port: 9}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\", \"🇺🇸 美国 11 padded \", Status]}\n"
    "  - {name: Status, type: select, proxies: [\"剩余流量：10 GB\", \"套餐到期：2030-01-01\"]}\n"
    "rules:\n  - DOMAIN-SUFFIX,status.example,Status\n  - MATCH,Out\n";

TEST_F(PolicyGenerationHeadless, AProfileThatWouldListenBeyondLoopbackRunsAndGeneratesOnLoopbackOnly) {
  auto app = launch();
  const std::string profile = paste_and_activate(*app, kListeningNodes);
  json started_core = ask(*app, "start_active_profile");
  ASSERT_EQ(started_core["ok"]["state"], "running") << started_core;
  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  json task = finished_task(*app);
  ASSERT_EQ(task["phase"], "completed") << task;
  // The source has four proxies, but two of them only carry notices about remaining traffic and
  // expiry in their names. The two real nodes are what can be selected.
  EXPECT_EQ(task["diagnostics"]["selected"], 2) << task;

  const std::vector<std::string> configs = configs_the_core_received(profile);
  // Four is the least that a finished generation leaves: active.yaml, the effective.yaml of the
  // pasted and of the generated revision, and at least one load into the running core.
  ASSERT_GE(configs.size(), 4U);
  for (const std::string& config : configs) {
    // Searching the whole text for the wildcard address covers the DNS listener as well as the
    // server entries. The DNS listener is kept and moved to loopback with its port, while the
    // three server keys must be gone altogether.
    EXPECT_EQ(config.find("0.0.0.0"), std::string::npos) << config;
    for (const char* key : {"tuic-server", "ss-config", "vmess-config"}) EXPECT_EQ(config.find(key), std::string::npos) << key;
    EXPECT_NE(config.find("127.0.0.1:1053"), std::string::npos) << config;
  }
  json proxies = ask(*app, "get_proxies");
  ASSERT_TRUE(proxies.contains("ok")) << proxies;
  // Both members of Status are notice entries and are taken out. The group itself must stay,
  // because Out and a rule refer to it, so it is given REJECT as its one member.
  EXPECT_EQ(proxies["ok"]["proxies"]["Status"]["all"], json::array({"REJECT"}));
  // The padded node is tested and kept under its trimmed name, and the core finds it by its own.
  auto metadata = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  auto validation = json::parse(fake_core::read_file(
      (data() / "profiles" / profile / "revisions" / metadata["activeRevisionId"].get<std::string>() / "validation.json")
          .string()));
  // The set makes the comparison independent of the order in which the policy ranks its nodes.
  std::set<std::string> selected;
  for (const json& node : validation["openaiPolicy"]["selectedNodes"]) selected.insert(node["name"].get<std::string>());
  EXPECT_EQ(selected, (std::set<std::string>{"🇺🇸 美国 01", "🇺🇸 美国 11 padded"}));
  json& group = proxies["ok"]["proxies"]["🤖 OpenAI 自动灾备"];
  // The trailing space inside this name matters: the group must use the name exactly as the core
  // knows the proxy, although the policy stores it without the space.
  EXPECT_NE(std::ranges::find(group["all"], json("🇺🇸 美国 11 padded ")), group["all"].end()) << group;

  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// A profile whose `dns` and sniffer name its rule provider, as current subscriptions do, and which asks
// for a dashboard download: it runs and generates its policy, the benchmark core included, and no
// configuration the core is given downloads a dashboard.
constexpr std::string_view kRuleSetNames =
    "external-ui-name: '../../dashboard'\n"
    "dns:\n"
    "  enable: true\n"
    "  nameserver: [127.0.0.1]\n"
    "  nameserver-policy: {'rule-set:cn': 127.0.0.1, 'rule-set:cn,lan': [127.0.0.2]}\n"
    "  fake-ip-filter: ['rule-set:cn', '+.home.arpa']\n"
    "sniffer: {enable: true, force-domain: ['rule-set:lan'], skip-domain: ['rule-set:cn']}\n"
    "rule-providers:\n"
    "  cn: {type: inline, behavior: domain, payload: [cn.example]}\n"
    "  lan: {type: inline, behavior: domain, payload: [lan.example]}\n"
    "proxies:\n"
    "  - {name: \"🇺🇸 美国 01\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: \"🇯🇵 日本 02\", type: socks5, server: 127.0.0.2, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\", \"🇯🇵 日本 02\"]}\n"
    "rules:\n  - RULE-SET,cn,DIRECT\n  - MATCH,Out\n";

TEST_F(PolicyGenerationHeadless, AProfileWhoseDnsNamesItsRuleProvidersGeneratesItsPolicy) {
  auto app = launch();
  const std::string profile = paste_and_activate(*app, kRuleSetNames);
  // The fixture's rule-set references sit in the DNS policy, the fake-ip filter and the sniffer.
  // The user's core has to accept them first, or a later failure could not be put down to the
  // generation.
  const json started_core = ask(*app, "start_active_profile");
  ASSERT_EQ(started_core["ok"]["state"], "running") << started_core;
  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  const json task = finished_task(*app);
  ASSERT_EQ(task["phase"], "completed") << task;
  // Both nodes being selected shows that the benchmark core came up with this profile's DNS and
  // sniffer settings and could test each of them.
  EXPECT_EQ(task["diagnostics"]["selected"], 2) << task;

  const std::vector<std::string> configs = configs_the_core_received(profile);
  ASSERT_GE(configs.size(), 4U);
  for (const std::string& config : configs) {
    // The bare prefix also matches longer keys such as external-ui-name, so one search covers the
    // family of dashboard keys.
    EXPECT_EQ(config.find("external-ui"), std::string::npos) << config;
    EXPECT_NE(config.find("rule-set:cn"), std::string::npos) << config;  // the user's core keeps its providers
  }
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// In the fake-ip filter's rule form each entry is a rule line, and a RULE-SET line names a rule
// provider: the user's core has them, the benchmark core has none, so the benchmark keeps no such line.
constexpr std::string_view kRuleModeFakeIpFilter =
    "dns:\n"
    "  enable: true\n"
    "  enhanced-mode: fake-ip\n"
    "  fake-ip-filter-mode: rule\n"
    "  nameserver: [127.0.0.1]\n"
    "  fake-ip-filter: ['RULE-SET,cn,real-ip', ' rule-set ,lan,real-ip', 'DOMAIN-SUFFIX,home.arpa,real-ip']\n"
    "rule-providers:\n"
    "  cn: {type: inline, behavior: domain, payload: [cn.example]}\n"
    "  lan: {type: inline, behavior: domain, payload: [lan.example]}\n"
    "proxies:\n"
    "  - {name: \"🇺🇸 美国 01\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: \"🇯🇵 日本 02\", type: socks5, server: 127.0.0.2, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\", \"🇯🇵 日本 02\"]}\n"
    "rules:\n  - RULE-SET,cn,DIRECT\n  - MATCH,Out\n";

TEST_F(PolicyGenerationHeadless, ARuleModeFakeIpFilterNamingRuleProvidersGeneratesItsPolicy) {
  auto app = launch();
  const std::string profile = paste_and_activate(*app, kRuleModeFakeIpFilter);
  const json started_core = ask(*app, "start_active_profile");
  ASSERT_EQ(started_core["ok"]["state"], "running") << started_core;
  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  const json task = finished_task(*app);
  // No benchmark configuration is inspected here; the completed task is the evidence. The filter
  // spells one provider line as "RULE-SET,cn" and another as " rule-set ,lan", so matching has to
  // ignore case and surrounding spaces.
  ASSERT_EQ(task["phase"], "completed") << task;
  EXPECT_EQ(task["diagnostics"]["selected"], 2) << task;
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// Proxies whose name and server keys are written in other cases, which the core's decoder reads as
// its own: the core runs them all, so the costs list them all and each is a candidate of the policy.
constexpr std::string_view kKeysInOtherCases =
    "proxies:\n"
    "  - {Name: \"🇺🇸 美国 01\", type: socks5, Server: 127.0.0.1, port: 1}\n"
    "  - {NAME: \"🇯🇵 日本 02\", type: socks5, SERVER: 127.0.0.2, port: 2}\n"
    "  - {name: \"🇸🇬 新加坡 03\", type: socks5, server: 127.0.0.3, port: 3}\n"
    "proxy-groups:\n"
    "  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\", \"🇯🇵 日本 02\", \"🇸🇬 新加坡 03\"]}\n"
    "rules:\n  - MATCH,Out\n";

TEST_F(PolicyGenerationHeadless, NamesAndServersUnderKeysInOtherCasesAreListedAndGenerated) {
  auto app = launch();
  const std::string profile = paste_and_activate(*app, kKeysInOtherCases);
  start_core(*app);
  const json costs = ask(*app, "get_openai_costs", {{"profileId", profile}});
  ASSERT_TRUE(costs.contains("ok")) << costs;
  // A node listed without a name would enter the set as an empty string and break the equality, so
  // a key spelled Name or NAME that went unread cannot pass unnoticed.
  std::set<std::string> listed;
  for (const json& node : costs["ok"]["nodes"]) listed.insert(node.value("name", ""));
  EXPECT_EQ(listed, (std::set<std::string>{"🇺🇸 美国 01", "🇯🇵 日本 02", "🇸🇬 新加坡 03"})) << costs;

  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  const json task = finished_task(*app);
  ASSERT_EQ(task["phase"], "completed") << task;
  // Extraction is checked apart from selection: 3 here means that the proxies were recognised in
  // the source, before a probe could have dropped one.
  EXPECT_EQ(task["diagnostics"]["extracted"], 3) << task;
  EXPECT_EQ(task["diagnostics"]["selected"], 3) << task;
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// A proxy whose keys leave its name to chance: the import refuses it, and a stored source that holds
// one (written before the readers refused it) is refused by the costs and the generation alike.
TEST_F(PolicyGenerationHeadless, AProxyNamedUnderTwoKeysIsRefusedAsAmbiguous) {
  std::string source(kThreeNodes);
  // The 6 characters replaced are "{name:". The quoted name after them stays and becomes the value
  // of NAME, so the second proxy reads {Name: "日本 A", NAME: "🇯🇵 日本 02", and so on. Counted from
  // zero it is proxies[1], as the message says.
  source.replace(source.find("{name: \"🇯🇵 日本 02\""), 6, "{Name: \"日本 A\", NAME:");
  constexpr std::string_view kAmbiguity = "proxies[1] 同时含有 Name、NAME";
  auto app = launch();
  const json created = ask(*app, "create_inline_profile", {{"displayName", "Ambiguous"}, {"source", source}});
  ASSERT_TRUE(created.contains("err")) << created;
  EXPECT_NE(created["err"].dump().find(kAmbiguity), std::string::npos) << created;

  // The import refuses the ambiguous text, so a valid profile is made first and its stored source
  // is then overwritten on disk.
  const std::string profile = paste_and_activate(*app);
  const auto metadata = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  const std::filesystem::path stored =
      data() / "profiles" / profile / "revisions" / metadata.value("activeRevisionId", "") / "source.yaml";
  // Without this check a wrong path would go unnoticed: the write could create a stray file, and
  // the profile would still hold its valid source.
  ASSERT_TRUE(std::filesystem::exists(stored));
  test::write_bytes(stored, source);
  const json costs = ask(*app, "get_openai_costs", {{"profileId", profile}});
  ASSERT_TRUE(costs.contains("err")) << costs;
  EXPECT_NE(costs["err"].dump().find(kAmbiguity), std::string::npos) << costs;
  const json started = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  // The refusal may come as the answer to the start or as the outcome of the task. Either is
  // accepted, provided the text names the ambiguous proxy.
  const json task = started.contains("ok") ? finished_task(*app) : started;
  EXPECT_NE(task.dump().find(kAmbiguity), std::string::npos) << task;
  EXPECT_EQ(benchmark_runs().size(), 0U) << "no benchmark core, so no test";
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, NamesTheGenerationReservesAreRefusedBeforeAnyTest) {
  // The name serves twice: it labels the failures of its case, and it ends the conflict message
  // that the task must report.
  struct Case {
    std::string source;
    std::string_view name;
  };
  const std::string marker = "__CORVID_STATION_OPENAI_BENCHMARK__";
  // Works on a new copy of the source each time and puts the line in front of the first match.
  // Before "rules:" it becomes the last proxy group, before "proxy-groups:" the last proxy.
  const auto inserted = [](std::string_view before, std::string_view line) {
    std::string source(kThreeNodes);
    return source.insert(source.find(before), line);
  };
  // One reserved name is taken by a group and the other by a proxy, so the check has to look at
  // both kinds of entry.
  const Case cases[] = {
      {inserted("rules:", "  - {name: " + marker + ", type: select, proxies: [Out]}\n"), marker},
      {inserted("proxy-groups:", "  - {name: \"🤖 OpenAI 自动灾备\", type: socks5, server: 127.0.0.5, port: 5}\n"),
       "🤖 OpenAI 自动灾备"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = launch();
    const std::string& source = c.source;
    const std::string profile = paste_and_activate(*app, source);
    // The start itself is accepted. The clash is found while the task prepares, so it has to be
    // read from the finished task and not from this answer.
    ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
    const json task = finished_task(*app);
    EXPECT_EQ(task["phase"], "failed") << task;
    EXPECT_NE(task.dump().find("配置中的名称与 OpenAI 灾备保留名称冲突：" + std::string(c.name)), std::string::npos) << task;
    EXPECT_EQ(benchmark_runs().size(), 0U) << "no benchmark core, so no test";
    const ProgramRun ended = app->stop();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
}

TEST_F(PolicyGenerationHeadless, AnImportAskingForAGenerationStartsOneForTheNewProfile) {
  SubscriptionServer server(SubscriptionServer::Scheme::Http);
  // The server is scripted before the application starts, so the import's first fetch already
  // finds the subscription text.
  server.script("/sub", {ScriptedAnswer{.body = std::string(kThreeNodes)}});
  auto app = launch();
  const json imported = ask(*app, "create_subscription_profile",
                            {{"displayName", "Sub"},
                             {"url", server.url("/sub")},
                             {"userAgent", "clash.meta"},
                             {"generateOpenAi", true}});
  ASSERT_TRUE(imported.contains("ok")) << imported;
  EXPECT_EQ(imported["ok"]["created"], true);
  // The import's answer reports the generation beside the created profile, with its state and its
  // error in separate fields.
  EXPECT_EQ(imported["ok"]["openAiGeneration"], "started");
  EXPECT_EQ(imported["ok"]["openAiError"], nullptr);

  const std::string profile = imported["ok"]["profile"]["id"];
  // Asked straight after the import, this shows that the task belongs to the new profile even
  // before it has finished.
  EXPECT_EQ(ask(*app, "get_openai_policy_task")["ok"]["profileId"], profile);
  const json task = finished_task(*app);
  EXPECT_EQ(task["phase"], "completed") << task;
  EXPECT_EQ(task["message"], "已生成 3 个节点，3 个候选通过检测");
  EXPECT_EQ(benchmark_runs().size(), 1U);
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, RefusedStartsLeaveTheSnapshotAndSayWhyOnce) {
  // A 3000 ms delay keeps a generation running while the other requests arrive, yet stays below
  // the 5000 ms probe timeout, so the nodes still pass and the task completes.
  set_control({{"nodes", slow_nodes(3000ms)}});
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  ASSERT_EQ(ask(*app, "start_active_profile")["ok"]["state"], "running");

  const json first = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  ASSERT_TRUE(first.contains("ok")) << first;
  const json second = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  ASSERT_TRUE(second.contains("err")) << second;
  EXPECT_EQ(second["err"]["code"], "STATE_CONFLICT");
  EXPECT_EQ(second["err"]["message"], "状态冲突: 已有 OpenAI 节点筛选任务正在运行");
  const json during = ask(*app, "get_openai_policy_task")["ok"];
  // The same start time proves that the refused start did not replace the running task's snapshot.
  EXPECT_EQ(during["startedAt"], first["ok"]["startedAt"]);
  EXPECT_EQ(during["running"], true);
  EXPECT_EQ(finished_task(*app)["phase"], "completed");
  // Starts at 1 for the refused second start above. Each later refusal adds one, and the total is
  // compared with the log at the end.
  std::size_t conflicts = 1;

  // With the policy on, a health check waits only for a generation under way.
  const auto metadata = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  // The check names the revision and the mode it was meant for. These are the values before the
  // next generation, which will make a newer revision.
  const json check = {{"profileId", profile},
                      {"revisionId", metadata["activeRevisionId"]},
                      {"modeRevision", ask(*app, "get_manual_outbound")["ok"]["revision"]}};
  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  // This has to be asked while the slow generation still runs, for that is the condition the
  // refusal names.
  const json waiting = ask(*app, "start_ai_health_check", check);
  ASSERT_TRUE(waiting.contains("err")) << waiting;
  EXPECT_EQ(waiting["err"]["message"], "状态冲突: 请先完成 AI 策略生成，再进行健康检查");
  ++conflicts;
  EXPECT_EQ(finished_task(*app)["phase"], "completed");
  const auto regenerated = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  json after_check = check;
  // The generation that just ended changed the active revision, so the old id would describe a
  // profile state that no longer exists.
  after_check["revisionId"] = regenerated["activeRevisionId"];
  const json checked = ask(*app, "start_ai_health_check", after_check);
  EXPECT_EQ(checked.dump().find("请先完成 AI 策略生成"), std::string::npos) << checked;
  // The health check may still be refused for a reason of its own. Such a conflict is logged like
  // the others, so it has to be counted or the final comparison would be off by one.
  if (checked.contains("err") && checked["err"]["code"] == "STATE_CONFLICT") ++conflicts;

  // While the lock is held, a start is refused as busy. It is released before the outbound mode is
  // changed, which would otherwise have to compete for it.
  hold_lock(*app);
  const json busy = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  ASSERT_TRUE(busy.contains("err")) << busy;
  EXPECT_EQ(busy["err"]["message"], "状态冲突: 配置正在保存或切换，请完成后重试");
  ++conflicts;
  release_lock(*app);

  // Manual mode.
  const json settings = ask(*app, "get_manual_outbound");
  // The expected revision is read just before the change, so the switch to manual mode is made
  // against the current settings.
  const json manual = ask(*app, "set_manual_outbound",
                          {{"mode", "manual"}, {"expectedRevision", settings["ok"]["revision"]}, {"confirmed", true}});
  ASSERT_TRUE(manual.contains("ok")) << manual;
  const json refused = ask(*app, "start_openai_policy_generation", {{"profileId", profile}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_EQ(refused["err"]["message"],
            "状态冲突: 自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。");
  ++conflicts;
  const json after = ask(*app, "get_openai_policy_task")["ok"];
  EXPECT_EQ(after["phase"], "completed") << "the last task's outcome stays";

  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // Counted after the application has ended, when no further line can be written. The refusals are
  // the second start, the early health check, the busy lock and manual mode, so 4, or 5 if the
  // later health check conflicted too.
  EXPECT_EQ(log_count("操作失败：STATE_CONFLICT（state）"), conflicts) << "one line for each refusal";
}

TEST_F(PolicyGenerationHeadless, ACancelDuringTheFirstCheckStopsTheTaskAndItsCore) {
  // With 4000 ms per node the first check is still open when the cancel arrives, but it is not yet
  // near the 5000 ms probe timeout, which could end it by itself.
  set_control({{"nodes", slow_nodes(4000ms)}});
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  // The whole file is kept, so the comparison after the cancel shows that no revision was
  // committed and no other field moved.
  const auto before = fake_core::read_file((data() / "profiles" / profile / "metadata.json").string());

  // Gives the journal entry of the benchmark core's run once that core is up. It is kept because
  // its process and folder have to be checked after the cancel.
  const auto run = benchmark_under_way(*app, profile);
  ASSERT_TRUE(run);
  const json stopping = ask(*app, "cancel_openai_policy_generation");
  ASSERT_TRUE(stopping.contains("ok")) << stopping;
  EXPECT_EQ(stopping["ok"]["message"], "正在停止 OpenAI 节点筛选…");
  // The cancel only asks for the stop and answers while the task still counts as running, so the
  // outcome has to be waited for.
  EXPECT_EQ(stopping["ok"]["running"], true);

  const json task = finished_task(*app);
  EXPECT_EQ(task["phase"], "cancelled") << task;
  EXPECT_EQ(task["message"], "OpenAI 节点筛选已停止");
  // A cancelled task is not a failed one: it carries neither an error nor a result.
  EXPECT_EQ(task["error"], nullptr);
  EXPECT_EQ(task["result"], nullptr);
  EXPECT_EQ(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()), before);
  ASSERT_EQ(benchmark_runs().size(), 1U);
  expect_benchmark_gone(*run);

  // A cancel with nothing running changes nothing.
  EXPECT_EQ(ask(*app, "cancel_openai_policy_generation")["ok"], task);
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, AKilledApplicationTakesItsBenchmarkCoreAlongAndTheNextStartRemovesTheFolder) {
  // The slow nodes keep the benchmark core busy, so it is certain to be running when the
  // application is killed.
  set_control({{"nodes", slow_nodes(4500ms)}});
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  const auto run = benchmark_under_way(*app, profile);
  ASSERT_TRUE(run);
  const std::uint64_t pid = (*run)["pid"];
  ASSERT_EQ(benchmark_folders().size(), 1U);
  // It holds the secret and the nodes' credentials: the owner's alone.
  const std::filesystem::path folder = (*run)["argv"][2].get<std::string>();
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type. A folder
  // needs the execute bit to be entered, hence 0700 here and 0600 for the file.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat((folder / "benchmark.yaml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  (void)app->stop(SIGKILL);
  // SIGKILL cannot be caught, so the application gets no chance to end its child. The child's end
  // follows a little later, which is why it is polled for up to 10 seconds.
  EXPECT_TRUE(fake_core::eventually([&] { return process_gone(pid); }, 10000ms)) << "benchmark core " << pid;
  // The leftover folder is what the next start has to remove. Without this check the empty listing
  // at the end would prove nothing.
  ASSERT_EQ(benchmark_folders().size(), 1U) << "a killed application leaves its folder";

  auto again = launch();
  const json idle = ask(*again, "get_openai_policy_task");
  // The new process begins with an idle task, so the interrupted generation is neither resumed nor
  // reported as failed.
  EXPECT_EQ(idle["ok"]["phase"], "idle");
  EXPECT_EQ(idle["ok"]["message"], "尚未运行 OpenAI 节点筛选");
  // Looked at only after the new application has answered a request, so that its startup work has
  // had its turn.
  EXPECT_EQ(benchmark_folders(), std::vector<std::string>{});
  const ProgramRun ended = again->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, SavedCostsReachTheCoreAndBothFilesOrNeither) {
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  start_core(*app);
  // The view carries two revisions, that of the profile and that of the costs. Both go back with
  // the save, which is how a stale edit is recognised.
  const json view = ask(*app, "get_openai_costs", {{"profileId", profile}})["ok"];
  ASSERT_EQ(view["revision"], 0) << view;
  const std::filesystem::path costs = data() / "profiles" / profile / "openai-costs.json";
  const std::filesystem::path active = data() / "runtime" / "active.yaml";

  // The three nodes cover the cases of a multiplier: a whole number, null and a fraction. Their
  // order differs from the stored one on purpose.
  json input = {{"profileId", profile},
                {"profileRevision", view["profileRevision"]},
                {"revision", 0},
                {"mode", "value"},
                {"maxMultiplier", 2.5},
                {"allowUnknown", true},
                {"nodes",
                 {{{"name", "🇺🇸 美国 01"}, {"multiplier", 1}},
                  {{"name", "🇸🇬 新加坡 03"}, {"multiplier", nullptr}},
                  {{"name", "🇯🇵 日本 02"}, {"multiplier", 1.5}}}}};
  const json saved = ask(*app, "save_openai_costs", {{"input", input}, {"confirmed", true}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  EXPECT_EQ(saved["ok"]["revision"], 1);
  // The identities are computed from the same source text the profile was made from, so the
  // expected file does not need fixed hashes.
  const auto identities = ai::compute_node_identities(kThreeNodes);
  ASSERT_TRUE(identities);
  // Doubled braces are single ones in fmt. The file holds names in key order, with 日本 02 before 美国
  // 01, writes 1 as 1.0, and leaves out 新加坡 03, whose multiplier was null.
  const std::string golden = fmt::format(
      "{{\n  \"revision\": 1,\n  \"mode\": \"value\",\n  \"maxMultiplier\": 2.5,\n  \"allowUnknown\": true,\n"
      "  \"nodes\": {{\n    \"🇯🇵 日本 02\": {{\n      \"identity\": \"{}\",\n      \"multiplier\": 1.5\n    }},\n"
      "    \"🇺🇸 美国 01\": {{\n      \"identity\": \"{}\",\n      \"multiplier\": 1.0\n    }}\n  }}\n}}",
      identities->at("🇯🇵 日本 02"), identities->at("🇺🇸 美国 01"));
  const std::string stored = fake_core::read_file(costs.string());
  // Only newlines at the end are cut before comparing. An empty file gives npos + 1, which is 0,
  // and so an empty string that fails the comparison.
  EXPECT_EQ(stored.substr(0, stored.find_last_not_of('\n') + 1), golden);
  const std::string applied = fake_core::read_file(active.string());

  // The same view again is stale; unconfirmed is refused before the lock, even while it is held.
  const json stale = ask(*app, "save_openai_costs", {{"input", input}, {"confirmed", true}});
  ASSERT_TRUE(stale.contains("err")) << stale;
  EXPECT_EQ(stale["err"]["message"], "状态冲突: 配置或成本设置已变化，请重新读取后编辑");
  EXPECT_EQ(fake_core::read_file(costs.string()), stored);
  hold_lock(*app);
  const json unconfirmed = ask(*app, "save_openai_costs", {{"input", input}, {"confirmed", false}});
  ASSERT_TRUE(unconfirmed.contains("err")) << unconfirmed;
  EXPECT_EQ(unconfirmed["err"]["code"], "INVALID_INPUT");
  EXPECT_EQ(unconfirmed["err"]["message"], "输入错误: 修改自动选点成本策略需要确认");
  release_lock(*app);

  // The core refuses the new configuration once: the old one goes back in and neither file moves.
  const std::string kept_costs = fake_core::read_file(costs.string());
  const std::string kept_active = fake_core::read_file(active.string());
  // The route applies to one request only. The first load is refused, and the second, which puts
  // the old configuration back, must get through.
  set_control({{"routes", {{{"method", "PUT"}, {"path", "/configs"}, {"status", 400}, {"body", R"({"message":"refused"})"}, {"times", 1}}}}});
  // The input is brought up to date first, so the refusal comes from the core and not from the
  // staleness check seen above.
  input["revision"] = 1;
  input["mode"] = "quality";
  const std::size_t skip = fake_core::read_journal(journal()).size();
  const json refused = ask(*app, "save_openai_costs", {{"input", input}, {"confirmed", true}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_EQ(fake_core::read_file(costs.string()), kept_costs);
  EXPECT_EQ(fake_core::read_file(active.string()), kept_active);
  std::vector<std::string> loads;
  const auto entries = fake_core::read_journal(journal());
  for (std::size_t i = skip; i < entries.size(); ++i) {
    if (entries[i].value("kind", "") == "request" && entries[i].value("method", "") == "PUT") {
      loads.push_back(json::parse(entries[i]["body"].get<std::string>())["payload"]);
    }
  }
  // The first load is the refused new configuration and the second is the rollback. A missing
  // rollback would leave 1, and the index below needs the second.
  ASSERT_EQ(loads.size(), 2U);
  EXPECT_EQ(loads[1], kept_active) << "the rollback loads what ran before";
  EXPECT_NE(applied, "");
  // Clears the scripted answer, so the steps that follow run against a core with its normal
  // behaviour.
  set_control(json::object());

  // Turning the policy off makes a new revision without the failover group.
  const auto before = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  const json disabled = ask(*app, "disable_openai_policy", {{"profileId", profile}});
  ASSERT_TRUE(disabled.contains("ok")) << disabled;
  EXPECT_EQ(disabled["ok"]["enabled"], false);
  EXPECT_EQ(disabled["ok"]["autoMaintain"], false);
  const auto after = json::parse(fake_core::read_file((data() / "profiles" / profile / "metadata.json").string()));
  // Turning the policy off does not edit the current revision in place; the change goes into a new
  // one, whose folder is then read.
  ASSERT_NE(after["activeRevisionId"], before["activeRevisionId"]);
  const std::string effective = fake_core::read_file(
      (data() / "profiles" / profile / "revisions" / after["activeRevisionId"].get<std::string>() / "effective.yaml").string());
  EXPECT_EQ(effective.find("🤖 OpenAI 自动灾备"), std::string::npos);

  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, ABenchmarkCoreThatNeverAnswersFailsTheTaskAfterItsLimit) {
  // Every core answers 503 to "version": the user's core is not started here.
  set_control({{"routes", {{{"path", "/version"}, {"status", 503}, {"body", R"({"message":"starting"})"}}}}});
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  const json task = finished_task(*app);
  EXPECT_EQ(task["phase"], "failed") << task;
  // The message is the general one for a failed task, while the error field holds the actual
  // cause.
  EXPECT_EQ(task["message"], "OpenAI 节点筛选失败");
  EXPECT_EQ(task["error"], "Mihomo API 启动超时");
  const std::vector<json> runs = benchmark_runs();
  // Exactly one run means that the timeout ends the task and does not lead to another attempt with
  // a new core.
  ASSERT_EQ(runs.size(), 1U);
  // A core that never became ready still has to be ended and its folder removed, just as after a
  // successful run.
  expect_benchmark_gone(runs[0]);
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, AnOutboundSwitchAndTheProfilesDeletionStopTheTask) {
  // The delay keeps each of the two generations running until the switch or the deletion reaches
  // it.
  set_control({{"nodes", slow_nodes(3000ms)}});
  auto app = launch();
  const std::string profile = paste_and_activate(*app);

  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  const json outbound = ask(*app, "get_manual_outbound")["ok"];
  const json manual = ask_past_busy_gate(
      *app, "set_manual_outbound", {{"mode", "manual"}, {"expectedRevision", outbound["revision"]}, {"confirmed", true}});
  ASSERT_TRUE(manual.contains("ok")) << manual;
  // A generated policy has no use in manual mode, so the switch is accepted at once and the
  // running task ends as cancelled, not as failed.
  EXPECT_EQ(finished_task(*app)["phase"], "cancelled");

  // Each switch raises the settings revision, so the way back uses the one returned by the switch
  // before it. AI mode is needed again because a start in manual mode is refused.
  const json ai = ask_past_busy_gate(
      *app, "set_manual_outbound", {{"mode", "ai"}, {"expectedRevision", manual["ok"]["revision"]}, {"confirmed", true}});
  ASSERT_TRUE(ai.contains("ok")) << ai;
  ASSERT_TRUE(ask(*app, "start_openai_policy_generation", {{"profileId", profile}}).contains("ok"));
  // The deletion is asked for while the generation of the same profile is still running, and it
  // must succeed without an earlier cancel.
  const json deleted = ask(*app, "delete_profile", {{"profileId", profile}, {"confirmed", true}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted;
  const json task = finished_task(*app);
  EXPECT_EQ(task["phase"], "cancelled") << task;
  // Checked after the task has ended, since a late commit could otherwise bring the deleted
  // profile's folder back.
  EXPECT_FALSE(std::filesystem::exists(data() / "profiles" / profile));
  EXPECT_EQ(benchmark_folders(), std::vector<std::string>{});
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(PolicyGenerationHeadless, AQuitDuringAGenerationEndsItsCoreAndRemovesTheFolder) {
  set_control({{"nodes", slow_nodes(4500ms)}});
  auto app = launch();
  const std::string profile = paste_and_activate(*app);
  // The run's entry is fetched while the core is alive, because its process and folder are needed
  // for the check after the application has gone.
  const auto run = benchmark_under_way(*app, profile);
  ASSERT_TRUE(run);

  // Unlike the SIGKILL case, an ordinary stop lets the application clean up, so both the core and
  // its folder must be gone without another start.
  const ProgramRun ended = app->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  expect_benchmark_gone(*run);
}

}  // namespace
}  // namespace brimvale::testing
