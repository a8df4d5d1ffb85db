#include "config/effective.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_inspection.h"
#include "config/rule_injection.h"
#include "effective_fixture.h"

namespace brimvale::profiles {
namespace {

using namespace testing;
using yaml::Value;

constexpr std::string_view kMinimal =
    "proxies:\n  - {name: 🇺🇸 US 01, type: ss, server: a, port: 1}\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [🇺🇸 US 01]}\nrules:\n  - MATCH,Proxy\n";

Value parsed(std::string_view text) { return *yaml::parse(text); }

std::vector<std::string> texts_of(const Value& sequence) {
  std::vector<std::string> texts;
  for (const auto& item : sequence.items()) texts.push_back(item.text());
  return texts;
}

TEST(EffectiveConfig, RefusalsComeBeforeAndWithoutTheRestOfTheBuild) {
  auto settings = test_settings();
  settings.controller_port = settings.mixed_port;
  auto equal_ports = build_effective_config("{not yaml", settings, RoutingMode::Rule, nullptr, test_node_rules(), test_core_home());
  ASSERT_FALSE(equal_ports);
  EXPECT_EQ(equal_ports.error(), AppError::config(std::string(kEqualPortsText)));

  auto script = build_effective_config(std::string(kMinimal) + "script:\n  code: x\n", test_settings(),
                                       RoutingMode::Rule, nullptr, test_node_rules(), test_core_home());
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error(), AppError::config("MVP 不接受包含 script 的远程配置"));

  auto number_profile = build_effective_config(std::string(kMinimal) + "profile: 3\n", test_settings(),
                                               RoutingMode::Rule, nullptr, test_node_rules(), test_core_home());
  ASSERT_FALSE(number_profile);
  EXPECT_EQ(number_profile.error(), AppError::config(std::string(kProfileNotMappingText)));

  auto list_root = build_effective_config("- a\n", test_settings(), RoutingMode::Rule, nullptr, test_node_rules(), test_core_home());
  ASSERT_FALSE(list_root);
  EXPECT_EQ(list_root.error(), AppError::config(std::string(kConfigRootNotMappingText)));

  settings = test_settings();
  settings.manual_outbound = ManualOutbound{Uuid::generate_v4(), "n", "i"};
  auto legacy = build_effective_config(kMinimal, settings, RoutingMode::Rule, nullptr, test_node_rules(), test_core_home());
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), AppError::conflict(std::string(kLegacyFixedOutboundText)));
}

TEST(EffectiveConfig, SourceValuesThatTheApplicationOwnsAreReplacedInPlaceAndOthersKept) {
  const auto built = build_or_fail(
      "secret: 1\nkeep-alive-idle: 60\nexternal-controller: 0.0.0.0:1\nprofile: {store-selected: false, x: 1}\n" +
          std::string(kMinimal),
      test_settings(), RoutingMode::Global);
  const Value root = parsed(built.text);
  EXPECT_EQ(root.entries()[0].key, "secret");
  EXPECT_EQ(root.entries()[0].value, Value::string("123456"));
  EXPECT_EQ(root.find("keep-alive-idle")->text(), "60");
  EXPECT_EQ(root.entries()[2].value.text(), "127.0.0.1:9090");
  EXPECT_TRUE(root.find("profile")->find("store-selected")->is_true());
  EXPECT_EQ(root.find("mode")->text(), "global");
}

TEST(EffectiveConfig, TunModeWarningsComeInStepOrderAfterTheInspectionsOwn) {
  const auto built = build_or_fail(read_test_file("fixtures/subscription.yaml"), test_settings(NetworkMode::Tun));
  EXPECT_EQ(built.summary.warnings, (std::vector<std::string>{
                                        "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret",
                                        "TUN 运行配置已启用内置 DNS 以处理 DNS 劫持；原始订阅未修改",
                                        "TUN DNS 的 nameserver 未配置，运行配置采用内核默认解析器；原始订阅未修改",
                                        "TUN DNS 的 default-nameserver 未配置，运行配置采用内核默认解析器；原始订阅未修改",
                                        "已从有效配置排除 1 个订阅状态伪节点",
                                        "已为 2 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数",
                                    }));
  EXPECT_EQ(built.summary.node_count, 5u);
  EXPECT_TRUE(built.summary.tun_configured);
}

TEST(EffectiveConfig, TunDnsSettingsRefuseWhatTheCoreCannotHijackWith) {
  struct Case {
    std::string_view extra;
    std::string_view error;
  };
  const Case cases[] = {
      {"dns: [a]\n", "TUN DNS 预检失败：dns 必须是对象"},
      {"dns: {enable: yes}\n", "TUN DNS 预检失败：dns.enable 必须为 true 或 false"},
      {"dns: {respect-rules: 'true'}\n", "TUN DNS 预检失败：dns.respect-rules 必须为 true 或 false"},
      {"dns: {nameserver: ['  ']}\n", "TUN DNS 预检失败：dns.nameserver 包含空地址或非字符串值"},
      {"dns: {nameserver: [1]}\n", "TUN DNS 预检失败：dns.nameserver 包含空地址或非字符串值"},
      {"dns: {fallback: tls://x}\n", "TUN DNS 预检失败：dns.fallback 必须是地址列表"},
      {"dns: {respect-rules: true}\n",
       "TUN DNS 预检失败：respect-rules 已启用，请配置独立的 proxy-server-nameserver，避免节点域名解析依赖代理自身"},
      {"dns: {listen: 53}\n", "TUN DNS 预检失败：dns.listen 必须是字符串"},
      {"ipv6: 'false'\n", "TUN 预检失败：ipv6 必须为 true 或 false"},
  };
  for (const auto& c : cases) {
    auto built = build_effective_config(std::string(kMinimal) + std::string(c.extra), test_settings(NetworkMode::Tun),
                                        RoutingMode::Rule, nullptr, test_node_rules(), test_core_home());
    ASSERT_FALSE(built) << c.extra;
    EXPECT_EQ(built.error(), AppError::config(std::string(c.error))) << c.extra;
  }

  const auto accepted = build_or_fail(
      std::string(kMinimal) + "dns: {enable: true, nameserver: [a], default-nameserver: [b], respect-rules: true,"
                              " proxy-server-nameserver: [c], listen: ''}\n",
      test_settings(NetworkMode::Tun));
  for (const auto& warning : accepted.summary.warnings) EXPECT_EQ(warning.find("TUN"), std::string::npos) << warning;
}

TEST(EffectiveConfig, OtherNetworkModesKeepTheSourceDnsOnLoopbackAndSwitchTunOff) {
  struct Case {
    std::string_view listen;    // the source's dns.listen, as YAML
    std::string_view expected;  // what the core is given
  };
  const Case cases[] = {
      {"'0.0.0.0:1053'", "127.0.0.1:1053"}, {"':53'", "127.0.0.1:53"},
      {"'[::]:1053'", "127.0.0.1:1053"},    {"'dns.example.org:53'", "127.0.0.1:53"},
      {"'localhost:53'", "127.0.0.1:53"},   {"'127.0.0.53:5353'", "127.0.0.53:5353"},
      {"'[::1]:5353'", "[::1]:5353"},       {"'0.0.0.0'", ""},
      {"':::53'", ""},                      {"'0.0.0.0:domain'", ""},
      {"'0.0.0.0:70000'", ""},              {"53", ""},
      {"[a]", ""},                          {"''", ""},
  };
  for (const auto& c : cases) {
    const std::string source = std::string(kMinimal) + "dns: {enable: false, listen: " + std::string(c.listen) +
                               ", ipv6: true}\ntun: {enable: true}\n";
    for (auto mode : {NetworkMode::Manual, NetworkMode::SystemProxy}) {
      const Value root = parsed(build_or_fail(source, test_settings(mode)).text);
      const Value expected = parsed("{enable: false, listen: '" + std::string(c.expected) + "', ipv6: true}");
      EXPECT_EQ(*root.find("dns"), expected) << c.listen;
      EXPECT_EQ(*root.find("tun"), parsed("{enable: false}"));
    }
  }
  const Value without_listen =
      parsed(build_or_fail(std::string(kMinimal) + "dns: {enable: true}\n", test_settings()).text);
  EXPECT_EQ(*without_listen.find("dns"), parsed("{enable: true}"));
}

TEST(EffectiveConfig, InboundServersAreRemovedInEveryNetworkMode) {
  const std::string source = std::string(kMinimal) +
                             "tuic-server: {enable: true, listen: 0.0.0.0:1443}\n"
                             "ss-config: ss://aes-128-gcm:pw@0.0.0.0:8388\n"
                             "vmess-config: vmess://aes-128-gcm:uuid@0.0.0.0:10086\n"
                             "tproxy-port: 7893\niptables: {enable: true, dns-redirect: false}\n";
  for (auto mode : {NetworkMode::Manual, NetworkMode::SystemProxy, NetworkMode::Tun}) {
    const Value root = parsed(build_or_fail(source, test_settings(mode)).text);
    for (auto key : {"tuic-server", "ss-config", "vmess-config", "tproxy-port", "iptables"})
      EXPECT_FALSE(root.contains(key)) << key;
  }
}

TEST(EffectiveConfig, NoDashboardDownloadIsLeftInAnyNetworkMode) {
  const std::string source = std::string(kMinimal) + "external-ui-name: ../../outside\nexternal-ui: ui\n"
                             "external-ui-url: https://ui.example/ui.zip\n";
  for (auto mode : {NetworkMode::Manual, NetworkMode::SystemProxy, NetworkMode::Tun}) {
    const Value root = parsed(build_or_fail(source, test_settings(mode)).text);
    for (auto key : {"external-ui-name", "external-ui", "external-ui-url"}) EXPECT_FALSE(root.contains(key)) << key;
  }
}

// A rule naming a removed status entry would name nothing: it targets REJECT, found as the core finds
// a rule's target. A value that spells the name, a SUB-RULE target and a dialer-proxy stay.
TEST(HealthCheckDefaults, RulesAndSubRulesThatNamedAStatusEntryTargetReject) {
  struct Case {
    const char* rule;
    const char* expected;
  };
  const Case cases[] = {
      {"DOMAIN,quota.example,剩余流量：100 GB", "DOMAIN,quota.example,REJECT"},
      {"IP-CIDR,10.0.0.0/8,剩余流量：100 GB,no-resolve", "IP-CIDR,10.0.0.0/8,REJECT,no-resolve"},
      {"SRC-IP-CIDR,10.0.0.0/8, 剩余流量：100 GB ,src", "SRC-IP-CIDR,10.0.0.0/8,REJECT,src"},
      {"MATCH,剩余流量：100 GB", "MATCH,REJECT"},
      {"match,剩余流量：100 GB,extra", "match,REJECT,extra"},
      {"DOMAIN-SUFFIX,剩余流量：100 GB", "DOMAIN-SUFFIX,REJECT"},
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),剩余流量：100 GB", "AND,((DOMAIN,a.example),(NETWORK,tcp)),REJECT"},
      {"DOMAIN-REGEX,^(a|b){1,2}\\.example$,套餐到期：2030-01-01", "DOMAIN-REGEX,^(a|b){1,2}\\.example$,REJECT"},
      {"PROCESS-NAME-REGEX,x,y,套餐到期：2030-01-01", "PROCESS-NAME-REGEX,x,y,REJECT"},
      {"DOMAIN,剩余流量：100 GB,Proxy", "DOMAIN,剩余流量：100 GB,Proxy"},
      {"SUB-RULE,(NETWORK,tcp),剩余流量：100 GB", "SUB-RULE,(NETWORK,tcp),剩余流量：100 GB"},
      {"DOMAIN,quota.example,Proxy", "DOMAIN,quota.example,Proxy"},
  };
  std::string rules;
  for (const auto& c : cases) rules += fmt::format("  - '{}'\n", c.rule);
  Value root = parsed(
      "proxies: [{name: '剩余流量：100 GB'}, {name: '套餐到期：2030-01-01'}, {name: a, dialer-proxy: '剩余流量：100 GB'}]\n"
      "sub-rules:\n  inner:\n" + rules + "rules:\n" + rules);
  ConfigSummary summary;
  apply_health_check_defaults(root, summary);
  for (const char* list : {"rules", "sub-rules"}) {
    const Value& rules_now = std::string_view(list) == "rules" ? *root.find("rules") : *root.find("sub-rules")->find("inner");
    ASSERT_EQ(rules_now.items().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rules_now.items()[i].text(), cases[i].expected) << list;
  }
  EXPECT_EQ(*root.find("proxies"), parsed("[{name: a, dialer-proxy: '剩余流量：100 GB'}]"));
}

TEST(HealthCheckDefaults, CompleteOnlyAutomaticGroupsAndKeepTheirOwnSettings) {
  Value root = parsed(
      "proxies: [{name: a}, {name: '到期时间 2030'}, {name: '到期时间 2030'}, x]\n"
      "proxy-groups:\n"
      "  - {name: t, type: url-test, url: http://x, interval: 10, proxies: [a, '到期时间 2030']}\n"
      "  - {name: s, type: select, proxies: ['到期时间 2030', 3]}\n");
  ConfigSummary summary;
  apply_health_check_defaults(root, summary);
  EXPECT_EQ(*root.find("proxies"), parsed("[{name: a}, x]"));
  const auto& groups = root.find("proxy-groups")->items();
  EXPECT_EQ(groups[0], parsed("{name: t, type: url-test, url: http://x, interval: 10, proxies: [a], timeout: 8000,"
                              " max-failed-times: 2, tolerance: 150, lazy: false}"));
  EXPECT_EQ(groups[1], parsed("{name: s, type: select, proxies: [3]}"));
  EXPECT_EQ(summary.warnings, (std::vector<std::string>{"已从有效配置排除 1 个订阅状态伪节点",
                                                        "已为 1 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数"}));
}

TEST(HealthCheckDefaults, AGroupLeftWithoutMembersKeepsRejectUnlessProvidersFillIt) {
  Value root = parsed(
      "proxies: [{name: '剩余流量：10 GB'}, {name: '套餐到期：2030-01-01'}]\n"
      "proxy-groups:\n"
      "  - {name: status, type: select, proxies: ['剩余流量：10 GB', '套餐到期：2030-01-01']}\n"
      "  - {name: auto, type: url-test, proxies: ['剩余流量：10 GB']}\n"
      "  - {name: outer, type: select, proxies: [status]}\n"
      "  - {name: fed, type: select, proxies: ['剩余流量：10 GB'], use: [p]}\n"
      "  - {name: all, type: select, proxies: ['剩余流量：10 GB'], include-all-proxies: true}\n"
      "  - {name: none, type: select, proxies: []}\n");
  ConfigSummary summary;
  apply_health_check_defaults(root, summary);
  const auto& groups = root.find("proxy-groups")->items();
  const std::vector<std::vector<std::string>> members = {{"REJECT"}, {"REJECT"}, {"status"}, {}, {}, {}};
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(texts_of(*groups[i].find("proxies")), members[i]) << i;
}

TEST(HealthCheckDefaults, KeysInAnotherSpellingAreTheGroupsOwnAndRewritesReachThemAll) {
  Value root = parsed(
      "proxies: [{NAME: '剩余流量：1 GB'}, {Name: a}]\n"
      "proxy-groups:\n"
      "  - {name: t, Type: url-test, URL: http://x, Interval: 10, 'max-failed-time\u017F': 5, TOLERANCE: 5,"
      " Proxies: [a, '剩余流量：1 GB']}\n"
      "  - {name: f, TYPE: fallback, PROXIES: ['剩余流量：1 GB'], Proxies: [a]}\n"
      "  - {name: s, type: URL-TEST, proxies: [a]}\n");
  ConfigSummary summary;
  apply_health_check_defaults(root, summary);
  EXPECT_EQ(*root.find("proxies"), parsed("[{Name: a}]"));
  const auto& groups = root.find("proxy-groups")->items();
  // The core reads a group's tolerance only as written, so TOLERANCE is no tolerance.
  EXPECT_EQ(groups[0], parsed("{name: t, Type: url-test, URL: http://x, Interval: 10, 'max-failed-time\u017F': 5,"
                              " TOLERANCE: 5, Proxies: [a], timeout: 8000, tolerance: 150, lazy: false}"));
  EXPECT_EQ(groups[1], parsed("{name: f, TYPE: fallback, PROXIES: [REJECT], Proxies: [a], url: '" +
                              std::string(kHealthCheckUrl) +
                              "', expected-status: 204, interval: 300, timeout: 8000, max-failed-times: 2, lazy: false}"));
  // The core compares the type as written.
  EXPECT_EQ(groups[2], parsed("{name: s, type: URL-TEST, proxies: [a]}"));
}

struct FailoverResult {
  std::string type;
  std::vector<std::string> members;
  std::vector<std::string> warnings;
};

FailoverResult failover(const OpenAiPolicy& policy, RoutingMode mode, CostPreferences costs = {}) {
  Value root = parsed(
      "proxies: [{name: US 1}, {name: JP 2}, {name: HK 3}, {name: US 4}, {name: JP 5}, {name: US 6}, {name: JP 7},"
      " {name: US 8}, {name: JP 9}, {name: US 10}, {name: JP 11}, {name: US 12}]\n");
  ConfigSummary summary;
  const auto rules = test_node_rules();
  const auto resolved = rules.resolve_node_costs(costs, "");
  EXPECT_TRUE(insert_openai_failover_group(root, policy, *resolved, mode, rules, summary));
  const Value& group = root.find("proxy-groups")->items().front();
  return {group.find("type")->text(), texts_of(*group.find("proxies")), summary.warnings};
}

TEST(FailoverGroup, MembersFollowTheLimitTheRegionAndTheBudget) {
  const std::initializer_list<std::string_view> all = {"HK 3", "US 1", "JP 2", "US 4", "JP 5", "US 6", "JP 7",
                    "US 8", "JP 9", "US 10", "JP 11", "US 12", "missing"};
  auto zero = enabled_policy(all, 0);
  EXPECT_EQ(failover(zero, RoutingMode::Rule).members, (std::vector<std::string>{"US 1", "REJECT"}));
  auto fifty = enabled_policy(all, 50);
  EXPECT_EQ(failover(fifty, RoutingMode::Rule).members.size(), 11u);  // ten nodes and REJECT

  CostPreferences value;
  value.mode = CostMode::Value;
  value.max_multiplier = 1.5;
  value.nodes["US 1"] = NodeCost{"", 2};
  value.nodes["JP 2"] = NodeCost{"", 1};
  const auto budget = failover(enabled_policy({"US 1", "JP 2", "US 4"}), RoutingMode::Rule, value);
  EXPECT_EQ(budget.members, (std::vector<std::string>{"JP 2", "REJECT"}));

  value.max_multiplier = 0.5;
  const auto none = failover(enabled_policy({"US 1", "JP 2", "US 4"}), RoutingMode::Rule, value);
  EXPECT_EQ(none.type, "select");
  EXPECT_EQ(none.members, (std::vector<std::string>{"REJECT"}));
  EXPECT_EQ(none.warnings,
            (std::vector<std::string>{"OpenAI 符合地区与预算限制的有效节点为 0 个；托管路径拒绝新请求，请重新生成灾备"}));
}

TEST(FailoverGroup, ABuilderWithoutNodeRulesRefusesTheGroupInsteadOfCallingNothing) {
  const auto policy = enabled_policy({"🇺🇸 US 01"});
  const auto built = build_effective_config(kMinimal, test_settings(), RoutingMode::Rule, &policy, FailoverNodeRules{}, test_core_home());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), AppError::config(std::string(kFailoverRulesMissingText)));
  // Without an enabled policy the rules are never asked for.
  EXPECT_TRUE(build_effective_config(kMinimal, test_settings(), RoutingMode::Rule, nullptr, FailoverNodeRules{}, test_core_home()));
}

TEST(FailoverGroup, TheManualPickAndTheStabilityFlagDecideTypeAndOrder) {
  auto policy = enabled_policy({"US 1", "JP 2"});
  policy.manual_selection = "HK 3";  // filtered out by its region
  EXPECT_EQ(failover(policy, RoutingMode::Rule).members, (std::vector<std::string>{"REJECT", "US 1", "JP 2"}));

  policy.manual_selection = "JP 2";
  const auto stable = failover(policy, RoutingMode::Rule);
  EXPECT_EQ(stable.type, "select");
  EXPECT_EQ(stable.members, (std::vector<std::string>{"JP 2", "US 1", "REJECT"}));

  const auto paused = failover(policy, RoutingMode::Global);
  EXPECT_EQ(paused.type, "fallback");
  EXPECT_EQ(paused.members, (std::vector<std::string>{"JP 2", "US 1"}));
  EXPECT_EQ(paused.warnings,
            (std::vector<std::string>{"增强稳定策略已暂停；原手动节点作为基础 Fallback 优先项，失效时仍可回退"}));

  const auto first_version = failover(enabled_policy({"US 1"}, 10, 1), RoutingMode::Rule);
  EXPECT_EQ(first_version.type, "fallback");
  EXPECT_EQ(first_version.members, (std::vector<std::string>{"US 1"}));
}

TEST(FailoverGroup, NodesAndGlobalMembersInAnotherSpellingAreTheCoresOwn) {
  Value root = parsed(
      "proxies: [{Name: US 1}, {NaMe: JP 2}]\n"
      "proxy-groups: [{name: GLOBAL, type: select, PROXIES: [US 1]}]\n");
  ConfigSummary summary;
  const auto rules = test_node_rules();
  ASSERT_TRUE(insert_openai_failover_group(root, enabled_policy({"US 1", "JP 2"}), *rules.resolve_node_costs({}, ""),
                                           RoutingMode::Rule, rules, summary));
  const auto& groups = root.find("proxy-groups")->items();
  EXPECT_EQ(texts_of(*groups[0].find("proxies")), (std::vector<std::string>{"US 1", "JP 2", "REJECT"}));
  EXPECT_EQ(groups[1], parsed("{name: GLOBAL, type: select, PROXIES: ['" + std::string(kOpenAiGroupName) + "', US 1]}"));
}

TEST(FailoverGroup, StructuralShapesThatCannotHoldTheGroupFailTheBuild) {
  const auto policy = enabled_policy({"US 1"});
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"proxy-groups: {}\n", "proxy-groups 必须是数组"},
      {"proxy-groups: [{name: GLOBAL, proxies: x}]\n", "GLOBAL.proxies 必须是数组"},
      {"rules: x\n", "rules 必须是数组"},
  };
  for (const auto& [source, error] : cases) {
    Value root = parsed(source);
    ConfigSummary summary;
    auto inserted = insert_openai_failover_group(root, policy, {}, RoutingMode::Rule, test_node_rules(), summary);
    ASSERT_FALSE(inserted) << source;
    EXPECT_EQ(inserted.error(), AppError::config(std::string(error)));
  }
  EXPECT_FALSE(is_not_benchmark_marker_entry(parsed("{name: __CORVID_STATION_OPENAI_BENCHMARK__}")));
  EXPECT_TRUE(is_not_benchmark_marker_entry(parsed("{name: 1}")));
  EXPECT_TRUE(is_not_benchmark_marker_entry(parsed("__CORVID_STATION_OPENAI_BENCHMARK__")));
}

TEST(EffectiveConfig, UserRulesThenTheDomainRouteGoAtTheHeadOfTheRules) {
  auto settings = test_settings();
  settings.user_rules = {
      {"r1", true, "process-name,curl.exe,Proxy", ""},
      {"r2", false, "DOMAIN,off.example.com,Missing", ""},
      {"r3", true, "DOMAIN-SUFFIX,example.com,DIRECT", ""},
  };
  settings.domain_route.enabled = true;
  settings.domain_route.applied = domain_route::Policy{{"openai.com", "*.chatgpt.com"}, "Gone", {}, {}};
  const auto built = build_or_fail(kMinimal, settings);
  const Value root = parsed(built.text);
  EXPECT_EQ(texts_of(*root.find("rules")),
            (std::vector<std::string>{"DOMAIN,openai.com,REJECT", "DOMAIN-WILDCARD,*.chatgpt.com,REJECT",
                                      "PROCESS-NAME,curl.exe,Proxy", "DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,Proxy"}));
  EXPECT_EQ(root.find("find-process-mode")->text(), "strict");
  EXPECT_EQ(built.summary.rule_count, 5u);
  EXPECT_EQ(built.summary.warnings, (std::vector<std::string>{
                                        "已在订阅和 OpenAI 规则之前应用 2 条本地用户规则",
                                        std::string(routing::kDomainRouteTargetMissingText),
                                    }));
}

}  // namespace
}  // namespace brimvale::profiles
