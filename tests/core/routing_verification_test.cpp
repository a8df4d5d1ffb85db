// Reading back what the core routes by: what a configuration promises, how the core's answers are
// compared with it, and the reads against the fake core and slow or failing controllers.

#include "core/routing_verification.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"
#include "util/task_runtime.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;

TEST(ExpectedRouting, TheConfigurationPromisesItsModeRuleCountAndLeadingDomainRules) {
  // The yaml is the text given to the parser; expected holds the mode, the count of all rules, and
  // the domain rules that lead the list.
  struct Case {
    const char* name;
    std::string yaml;
    ExpectedRouting expected;
  };
  // The count takes in each list entry, even a number or an unknown type, but the leading list
  // stops at the first entry that is not a plain DOMAIN or DOMAIN-WILDCARD rule of three fields.
  // So five rules with DOMAIN-SUFFIX third give a count of 5 and two leading rules, and the DOMAIN
  // after it is not collected. Types are stored in lower case without the hyphen, while payloads
  // keep their letters. A lower-case "domain" in the configuration ends the list.
  const Case cases[] = {
      {"no mode, no rules", "proxies: []\n", {"rule", 0, {}}},
      {"mode as written", "mode: Global\nrules: ['MATCH,DIRECT']\n", {"Global", 1, {}}},
      {"a mode that is no string", "mode: 1\n", {"rule", 0, {}}},
      {"a quoted mode", "mode: \"1\"\n", {"1", 0, {}}},
      {"rules that are no list", "rules: 5\n", {"rule", 0, {}}},
      {"leading rules up to the first other type",
       "rules:\n  - DOMAIN,api.test,AI\n  - DOMAIN-WILDCARD,*.Chat.test,AI\n  - DOMAIN-SUFFIX,x.test,AI\n  - DOMAIN,y.test,AI\n"
       "  - MATCH,DIRECT\n",
       {"rule", 5, {{"domain", "api.test", "AI"}, {"domainwildcard", "*.Chat.test", "AI"}}}},
      {"MATCH first: no leading rules", "rules:\n  - MATCH,DIRECT\n  - DOMAIN,a.test,X\n", {"rule", 2, {}}},
      {"an option after the target ends them", "rules:\n  - DOMAIN,a.test,X,no-resolve\n  - DOMAIN,b.test,X\n", {"rule", 2, {}}},
      {"fields trimmed as the core trims them, empty ones counted",
       "rules:\n  - DOMAIN, a.test ,X \n  - ' DOMAIN-WILDCARD ,\t*.b.test, X'\n  - DOMAIN,,X\n  - domain,c.test,X\n",
       {"rule", 4, {{"domain", "a.test", "X"}, {"domainwildcard", "*.b.test", "X"}, {"domain", "", "X"}}}},
      {"a rule that is no string ends them", "rules:\n  - 12\n  - DOMAIN,a.test,X\n", {"rule", 2, {}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_expected_routing(c.yaml);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text;
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
  // Broken YAML gives one fixed configuration error, without the parser's details.
  EXPECT_EQ(parse_expected_routing("rules: [unclosed\n"), Result<ExpectedRouting>(fail(AppError::config("路由验收配置格式无效"))));
}

TEST(ExpectedRouting, TheCoresStateMatchesOnlyWhenModeCountAndLeadingRulesAgree) {
  // Three rules are promised but just two are spelled out; the third is compared by the count
  // alone.
  const ExpectedRouting expected{"rule", 3, {{"domain", "api.test", "AI"}, {"domainwildcard", "*.chat.test", "AI"}}};
  const CoreJson rule_mode = {{"mode", "rule"}, {"mixed-port", 7890}};
  const auto rules = [](CoreJson list) { return CoreJson{{"rules", std::move(list)}}; };
  // The size member, like mixed-port above, has no counterpart in the expectation and must not
  // disturb the comparison.
  const CoreJson domain = {{"type", "Domain"}, {"payload", "api.test"}, {"proxy", "AI"}, {"size", -1}};
  const CoreJson wildcard = {{"type", "DomainWildcard"}, {"payload", "*.chat.test"}, {"proxy", "AI"}, {"size", -1}};
  const CoreJson match = {{"type", "Match"}, {"payload", ""}, {"proxy", "DIRECT"}, {"size", -1}};
  // Takes the rule by value, so each case changes one member of its own copy and the shared rules
  // stay as they are.
  const auto with = [](CoreJson rule, const char* key, CoreJson value) {
    rule[key] = std::move(value);
    return rule;
  };
  struct Case {
    const char* name;
    CoreJson configs;
    CoreJson rules;
    bool matches;
  };
  // After the matching pair, each case departs in one respect. Letter case is ignored for the type
  // alone: the mode and the payload must agree exactly. The type must also come without its
  // hyphen, the way the core spells it. With one rule fewer both leading rules still agree, so it
  // is the count, 2 against 3, that gives it away.
  const Case cases[] = {
      {"the same state", rule_mode, rules({domain, wildcard, match}), true},
      {"the type in other letters without its hyphen", rule_mode, rules({with(domain, "type", "DOMAIN"), with(wildcard, "type", "domainwildcard"), match}), true},
      {"mode in other letters", {{"mode", "Rule"}}, rules({domain, wildcard, match}), false},
      {"no mode", CoreJson::object(), rules({domain, wildcard, match}), false},
      {"one rule more", rule_mode, rules({domain, wildcard, match, match}), false},
      {"one rule fewer", rule_mode, rules({domain, wildcard}), false},
      {"a payload in other letters", rule_mode, rules({with(domain, "payload", "API.test"), wildcard, match}), false},
      {"another target", rule_mode, rules({domain, with(wildcard, "proxy", "DIRECT"), match}), false},
      {"the type with its hyphen", rule_mode, rules({domain, with(wildcard, "type", "Domain-Wildcard"), match}), false},
      {"a type that is no string", rule_mode, rules({with(domain, "type", 1), wildcard, match}), false},
      {"rules that are no list", rule_mode, CoreJson{{"rules", nullptr}}, false},
  };
  for (const Case& c : cases) {
    const Result<void> verdict = verify_core_rules_match(expected, c.configs, c.rules);
    if (c.matches) {
      EXPECT_TRUE(verdict) << c.name;
    } else {
      // Whichever part differs, even malformed data, the error is the same conflict.
      EXPECT_EQ(verdict, Result<void>(fail(AppError::conflict("路由规则与核心实际状态不一致，请重新应用或关闭路由")))) << c.name;
    }
  }
}

class RoutingReads : public ::testing::Test {
 protected:
  ControllerClient client(int port, std::string secret = fake_core::RunningCore::kSecret) {
    // The request time-out of 10 s is well above the 3 s shared by the two reads, so in these
    // tests the shared limit is the one that runs out.
    auto made = new_controller_client(runtime_, static_cast<std::uint16_t>(port), std::move(secret), 10s, false);
    EXPECT_TRUE(made);
    return std::move(made).value();
  }

  // Runs the whole check to its end with a fresh client and returns its verdict. The switch is on
  // unless a test turns it off.
  Result<void> verify(int port, const std::string& yaml, bool enabled = true) {
    return runtime_.block_on(verify_core_routing(client(port), enabled, yaml)).value();
  }

  TaskRuntime runtime_;
};

// The rules stand last, so a test can append another list entry to the text. One DOMAIN rule
// leads, the DOMAIN-SUFFIX ends the leading part, and no mode is written, which means "rule" is
// expected.
constexpr const char* kRoutedConfig = R"(mixed-port: {mixed}
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: AI, type: select, proxies: ["HK 1"]}
rules:
  - DOMAIN,api.test,AI
  - DOMAIN-SUFFIX,example.test,DIRECT
  - MATCH,DIRECT
)";

TEST_F(RoutingReads, ACoreRunningTheConfigurationPassesAndOneRunningAnotherDoesNot) {
  const fake_core::TempDir dir;
  const fake_core::RunningCore core(dir, kRoutedConfig);
  // The check gets the text of the core's own configuration file, not the template above with its
  // placeholder.
  const std::string config = fake_core::read_file(core.config_path());
  // The core answers before its configuration is live; a check meanwhile sees another state.
  EXPECT_TRUE(fake_core::eventually([&] { return verify(core.controller_port(), config).has_value(); }, 10s));
  // The added entry makes four rules expected while the core reports three.
  EXPECT_EQ(verify(core.controller_port(), config + "  - MATCH,AI\n").error().kind, AppError::Kind::Conflict);
  // The text has no mode of its own, so the line put in front simply changes the expected mode,
  // and the core still runs in "rule".
  EXPECT_EQ(verify(core.controller_port(), "mode: global\n" + config).error().kind, AppError::Kind::Conflict);
  // A failed read drops its own text.
  EXPECT_EQ(runtime_.block_on(verify_core_routing(client(core.controller_port(), "wrong"), true, config)).value(),
            Result<void>(fail(AppError::runtime("路由核心状态读取失败，请检查核心后刷新状态"))));
}

TEST_F(RoutingReads, WithTheSwitchOffNothingIsAsked) {
  // A 500 for whatever is asked would make the check fail, so success below already hints that no
  // request was made, and the empty list proves it.
  LoopbackServer server([](const SeenRequest&) { return Answer{.status = 500}; });
  // Broken YAML passes here: with the switch off the text is not judged at all.
  EXPECT_TRUE(verify(server.port(), "not: [yaml", /*enabled=*/false));
  EXPECT_TRUE(server.requests().empty());
  // With it on, a text that is no YAML stops the check before any request.
  EXPECT_EQ(verify(server.port(), "not: [yaml"), Result<void>(fail(AppError::config("路由验收配置格式无效"))));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RoutingReads, BothReadsShareThreeSeconds) {
  const std::string yaml = "rules:\n  - MATCH,DIRECT\n";
  // Builds a handler whose /configs answer takes a fixed 1800 ms while the delay of the rules
  // varies. The delay is captured by value because the handler runs after this call has returned.
  const auto answer = [](std::chrono::milliseconds rules_delay) {
    return [rules_delay](const SeenRequest& seen) {
      if (seen.target == "/configs") return Answer{.body = R"({"mode":"rule"})", .delay = 1800ms};
      return Answer{.body = R"({"rules":[{"type":"Match","payload":"","proxy":"DIRECT","size":-1}]})", .delay = rules_delay};
    };
  };
  // Together within the limit only because they run at the same time.
  LoopbackServer concurrent(answer(1800ms));
  // One after the other the reads would need 3600 ms and miss the 3 s limit; side by side they
  // need about 1800 ms.
  EXPECT_TRUE(verify(concurrent.port(), yaml));
  EXPECT_EQ(concurrent.requests().size(), 2u);

  // The rules now take 3500 ms, longer than the limit even on their own, so the check reports its
  // time-out.
  LoopbackServer slow(answer(3500ms));
  EXPECT_EQ(verify(slow.port(), yaml), Result<void>(fail(AppError::runtime("路由核对超时，请刷新状态后重试"))));

  // The first failure ends the other read at once, rather than waiting it out into the time limit.
  LoopbackServer failing([](const SeenRequest& seen) {
    // This failure comes at once while the rules would take 3500 ms. Had the check waited for
    // them, the time-out text would appear instead of the read failure expected below.
    if (seen.target == "/configs") return Answer{.status = 500};
    return Answer{.body = R"({"rules":[]})", .delay = 3500ms};
  });
  EXPECT_EQ(verify(failing.port(), yaml), Result<void>(fail(AppError::runtime("路由核心状态读取失败，请检查核心后刷新状态"))));
}

}  // namespace
}  // namespace brimvale::core
