/*
 * Feeds small YAML configurations to the functions that put local user rules and domain routes at
 * the head of the rules list, then compares the changed tree, the summary and the errors. Each
 * injection test parses a root, passes it along with a ConfigSummary, and reads back what the call
 * wrote into them. Some steps reuse a root from an earlier step, so their order within a test
 * matters. The last test covers which names count as rule targets.
 */
#include "config/rule_injection.h"

#include <gtest/gtest.h>

namespace brimvale::routing {
namespace {

using yaml::Value;

// The text must be valid YAML, because the parse result is dereferenced without a check.
Value config(std::string_view text) { return *yaml::parse(text); }

// Needs a root that already holds a rules sequence; find() is dereferenced directly.
std::vector<std::string> rules_of(const Value& root) {
  std::vector<std::string> texts;
  for (const auto& item : root.find("rules")->items()) texts.push_back(item.text());
  return texts;
}

UserRule rule_entry(std::string id, bool enabled, std::string text) { return UserRule{std::move(id), enabled, std::move(text), ""}; }

TEST(UserRuleInjection, EnabledRulesGoFirstInTheirOrderAndAreCounted) {
  // Rule b is disabled, so its unknown target Nowhere does not fail the call. GLOBAL is accepted
  // although no group has that name, even with a space before it.
  Value root = config("proxy-groups: [{name: AI}]\nrules:\n  - MATCH,DIRECT\nfind-process-mode: off\n");
  ConfigSummary summary;
  summary.rule_count = 1;
  ASSERT_TRUE(inject_user_rules_into_config(
      root,
      {rule_entry("a", true, "domain-suffix,example.com,AI"), rule_entry("b", false, "DOMAIN,x,Nowhere"),
       rule_entry("c", true, "AND,((process-name,curl),(NETWORK,tcp)),REJECT"), rule_entry("d", true, "DOMAIN,y, GLOBAL")},
      summary));
  // Just the leading type is raised to upper case: the nested process-name and the space before
  // GLOBAL stay as written.
  EXPECT_EQ(rules_of(root), (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,AI",
                                                      "AND,((process-name,curl),(NETWORK,tcp)),REJECT",
                                                      "DOMAIN,y, GLOBAL", "MATCH,DIRECT"}));
  EXPECT_EQ(root.find("find-process-mode")->text(), "strict");
  // Four is the length of the final list, three enabled rules plus the existing MATCH,DIRECT,
  // while the warning counts the three inserted.
  EXPECT_EQ(summary.rule_count, 4u);
  EXPECT_EQ(summary.warnings, (std::vector<std::string>{"已在订阅和 OpenAI 规则之前应用 3 条本地用户规则"}));
}

TEST(UserRuleInjection, OnlyDisabledRulesCreateAnEmptyRulesListAndNothingElse) {
  Value root = config("mode: rule\n");
  ConfigSummary summary;
  ASSERT_TRUE(inject_user_rules_into_config(root, {rule_entry("a", false, "PROCESS-NAME,x,Missing")}, summary));
  EXPECT_EQ(*root.find("rules"), Value::sequence());
  EXPECT_FALSE(root.contains("find-process-mode"));
  EXPECT_TRUE(summary.warnings.empty());

  // An empty rule list leaves the configuration without a rules key, unlike the list above whose
  // single entry is disabled.
  Value untouched = config("mode: rule\n");
  ASSERT_TRUE(inject_user_rules_into_config(untouched, {}, summary));
  EXPECT_FALSE(untouched.contains("rules"));
}

TEST(UserRuleInjection, FailuresNameTheRuleAndTheShape) {
  ConfigSummary summary;
  Value root = config("sub-rules: {inner: []}\nrules: []\n");
  // Rule b passes because inner is a key under sub-rules; outer is not. The error says 3 because
  // positions count disabled entries too.
  auto missing = inject_user_rules_into_config(
      root, {rule_entry("a", false, "DOMAIN,x,Gone"), rule_entry("b", true, "SUB-RULE,(NETWORK,tcp),inner"),
             rule_entry("c", true, "SUB-RULE,(NETWORK,udp),outer")},
      summary);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::config("本地规则第 3 条的目标在当前订阅中不存在；请停用或修改该规则"));

  Value mapping_rules = config("rules: {a: b}\n");
  auto not_sequence = inject_user_rules_into_config(mapping_rules, {rule_entry("a", true, "MATCH,DIRECT")}, summary);
  ASSERT_FALSE(not_sequence);
  EXPECT_EQ(not_sequence.error(), AppError::config(std::string(kRulesNotSequenceText)));

  auto unnormalised = inject_user_rules_into_config(root, {rule_entry("a", true, "BOGUS,x,DIRECT")}, summary);
  ASSERT_FALSE(unnormalised);
  EXPECT_EQ(unnormalised.error().kind, AppError::Kind::InvalidInput);
}

domain_route::Document route(std::vector<std::string> domains, std::string target) {
  domain_route::Document document = default_domain_route_document();
  document.enabled = true;
  document.applied = domain_route::Policy{std::move(domains), std::move(target), {}, {}};
  return document;
}

TEST(DomainRouteInjection, RulesGoAtTheVeryHeadWithTheirTypeByDomain) {
  Value root = config("proxy-groups: [{name: AI}, {name: GLOBAL}, {name: DIRECT}, {name: ''}, {name: AI}, {x: 1}]\n"
                      "rules:\n  - DOMAIN,user.example,AI\n  - MATCH,DIRECT\n");
  // Reserved names and the group without a name are dropped, while the empty name and the repeated
  // AI stay, in file order.
  EXPECT_EQ(proxy_group_targets(root), (std::vector<std::string>{"AI", "", "AI"}));
  ConfigSummary summary;
  ASSERT_TRUE(inject_domain_route_rules(root, route({"example.com", "*.example.com", "*"}, "AI"), summary));
  // A lone * becomes a DOMAIN rule; *.example.com becomes DOMAIN-WILDCARD.
  EXPECT_EQ(rules_of(root), (std::vector<std::string>{"DOMAIN,example.com,AI", "DOMAIN-WILDCARD,*.example.com,AI",
                                                      "DOMAIN,*,AI", "DOMAIN,user.example,AI", "MATCH,DIRECT"}));
  EXPECT_EQ(summary.rule_count, 5u);
  EXPECT_TRUE(summary.warnings.empty());
}

TEST(DomainRouteInjection, AMissingOrReservedTargetBecomesRejectAndOffChangesNothing) {
  // Gone is no group at all, while GLOBAL is a group here but reserved; both fall back to REJECT
  // with a warning.
  for (std::string_view target : {"Gone", "GLOBAL"}) {
    Value root = config("proxy-groups: [{name: GLOBAL}]\n");
    ConfigSummary summary;
    ASSERT_TRUE(inject_domain_route_rules(root, route({"a.com"}, std::string(target)), summary));
    EXPECT_EQ(rules_of(root), (std::vector<std::string>{"DOMAIN,a.com,REJECT"}));
    EXPECT_EQ(summary.warnings, (std::vector<std::string>{std::string(kDomainRouteTargetMissingText)}));
  }

  // The scalar rules value would be refused if routing were on, so success here shows that the
  // disabled document returns before the shape is checked.
  Value root = config("rules: x\n");
  ConfigSummary summary;
  auto off = route({"a.com"}, "AI");
  off.enabled = false;
  ASSERT_TRUE(inject_domain_route_rules(root, off, summary));
  EXPECT_EQ(root, config("rules: x\n"));

  auto not_sequence = inject_domain_route_rules(root, route({"a.com"}, "AI"), summary);
  ASSERT_FALSE(not_sequence);
  EXPECT_EQ(not_sequence.error(), AppError::config(std::string(kRulesNotSequenceText)));

  // The root still has its scalar rules, so this error also shows that a missing policy is
  // reported ahead of a wrong shape.
  auto unapplied = route({}, "AI");
  unapplied.applied.reset();
  auto refused = inject_domain_route_rules(root, unapplied, summary);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::config(std::string(kDomainRouteNotAppliedText)));
}

TEST(RuleTargets, BuiltInTargetsDependOnTheActiveProfile) {
  // The proxy named with the number 3 is not collected; a target name has to be a string.
  const Value root = config("proxies: [{name: n}, {name: 3}]\nproxy-groups: [{name: g}]\n");
  EXPECT_EQ(collect_rule_targets(root, false), (std::set<std::string>{"DIRECT", "REJECT", "REJECT-DROP", "g", "n"}));
  EXPECT_TRUE(collect_rule_targets(root, true).contains("GLOBAL"));
}

}  // namespace
}  // namespace brimvale::routing
