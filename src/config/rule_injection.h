#pragma once
// The rules the application puts at the head of every core configuration it builds: the user's own
// enabled rules, and in front of them the domain route's rules for AI tools. Also the targets a rule
// of a configuration may name.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/user_rule_grammar.h"
#include "records/config_summary.h"
#include "records/domain_routing.h"
#include "records/user_rules.h"
#include "util/result.h"
#include "util/yaml_value.h"

namespace brimvale::routing {

inline constexpr std::string_view kRulesNotSequenceText = "rules 必须是数组";
inline constexpr std::string_view kDomainRouteNotAppliedText = "启用的域名路由缺少已应用设置";
// A saved rule ({} its number, from 1) whose target the configuration does not have.
inline constexpr std::string_view kUserRuleTargetMissingPattern =
    "本地规则第 {} 条的目标在当前订阅中不存在；请停用或修改该规则";
inline constexpr std::string_view kDomainRouteTargetMissingText =
    "域名路由目标组在当前配置中不存在；匹配流量拒绝连接，请重新选择出口或关闭域名路由";

// Whether `text` is the failure of kUserRuleTargetMissingPattern: a user rule, not the configuration,
// is what needs mending.
[[nodiscard]] bool names_missing_user_rule_target(std::string_view text);

// The built-in targets and the names of the configuration's nodes and groups (mappings with a string
// `name` in `proxies` and `proxy-groups`). Without an active profile only DIRECT, REJECT and
// REJECT-DROP are built in; with one also COMPATIBLE, PASS, PASS-RULE and GLOBAL.
[[nodiscard]] std::set<std::string> collect_rule_targets(const yaml::Value& config, bool has_active_profile);

// Whether the rule's target names nothing: for SUB-RULE a key of the `sub-rules` mapping, for every
// other type a member of `targets`.
[[nodiscard]] bool is_rule_target_missing(const ParsedUserRule& rule, const yaml::Value& config,
                                          const std::set<std::string>& targets);

// Puts the enabled rules, in the list's order, at the head of `rules` (created when missing) and
// counts them into the summary with a notice; a process rule among them sets `find-process-mode`
// to "strict". An empty list changes nothing. A list that does not normalise fails with its
// InvalidInput error; a rule that does not parse or whose target is missing, and a `rules` that is
// no sequence, are Config errors. After a failure the configuration is not to be used.
[[nodiscard]] Result<void> inject_user_rules_into_config(yaml::Value& config, const std::vector<UserRule>& rules,
                                                         ConfigSummary& summary);

// The proxy-group names a domain route may target: every group with a string name, in order,
// duplicates and empty names kept, except DIRECT, REJECT and GLOBAL.
[[nodiscard]] std::vector<std::string> proxy_group_targets(const yaml::Value& config);

// While the route is on, puts one DOMAIN or DOMAIN-WILDCARD rule per applied domain at the head of
// `rules` and sets the summary's rule count to the length of the list. An applied target that is no
// group of the configuration becomes REJECT, with a warning.
[[nodiscard]] Result<void> inject_domain_route_rules(yaml::Value& config, const domain_route::Document& document,
                                                     ConfigSummary& summary);

}  // namespace brimvale::routing
