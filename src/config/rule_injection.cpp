/*
 * Adds the user's rules and the domain route's rules to a configuration and works out which
 * targets rules may name. Both injectors put their block at the head of `rules`, and the core
 * applies the first rule that matches, so the block injected last takes precedence. Targets are
 * read from the configuration as it stands at the call, so groups and proxies that rules refer to
 * must be in place before. A missing target is an error for a user rule, but turns a domain route
 * into REJECT with a warning.
 */
#include "config/rule_injection.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/entry_keys.h"
#include "util/ascii_case.h"
#include "util/number_pattern.h"

namespace brimvale::routing {
namespace {

constexpr std::string_view kAlwaysBuiltInTargets[] = {"DIRECT", "REJECT", "REJECT-DROP"};
constexpr std::string_view kProfileBuiltInTargets[] = {"COMPATIBLE", "PASS", "PASS-RULE", "GLOBAL"};
// A group that bears one of these names is left out of `proxy_group_targets`, so a domain route
// cannot select it.
constexpr std::string_view kNotRouteTargets[] = {"DIRECT", "REJECT", "GLOBAL"};

// A proxy's `name` is found as the core's decoder finds it; a group's only as written.
void add_names(const yaml::Value& config, std::string_view key, profiles::KeyMatching matching,
               std::set<std::string>& targets) {
  const yaml::Value* list = config.find(key);
  if (list == nullptr || !list->is_sequence()) return;
  for (const auto& item : list->items())
    if (const auto* name = profiles::any_field_string(item, "name", matching)) targets.insert(*name);
}

// The `rules` sequence, created empty at the end when missing.
Result<yaml::Value*> rules_sequence(yaml::Value& config) {
  // A `rules` value of another kind is reported, not replaced, so the source's content is not
  // silently lost.
  yaml::Value& rules = config.set_if_missing("rules", yaml::Value::sequence());
  if (!rules.is_sequence()) return fail(AppError::config(std::string(kRulesNotSequenceText)));
  return &rules;
}

// Keeps the order within both parts: a head of A, B before existing C, D gives A, B, C, D. The old
// items are moved out before the list is overwritten, so none are lost.
void put_at_head(yaml::Value& rules, std::vector<yaml::Value> head) {
  auto& items = rules.items();
  head.reserve(head.size() + items.size());
  std::ranges::move(items, std::back_inserter(head));
  items = std::move(head);
}

// The text search catches process conditions nested in a logical rule, such as
// `AND,((PROCESS-NAME,curl),(NETWORK,tcp)),DIRECT`, whose own type is `AND`. It covers the whole
// line in any ASCII case, so a match elsewhere in the rule counts too.
bool is_process_rule(const ParsedUserRule& parsed, std::string_view text) {
  return parsed.type.starts_with("PROCESS-") || upper_ascii(text).find("PROCESS-") != std::string::npos;
}

}  // namespace

// Recognises the error by the same pattern that `inject_user_rules_into_config` formats it with,
// so rewording the constant keeps the two in step.
bool names_missing_user_rule_target(std::string_view text) {
  return matches_number_pattern(kUserRuleTargetMissingPattern, text);
}

// Names are kept as written and compared with case, and a name used by both a proxy and a group
// appears once.
std::set<std::string> collect_rule_targets(const yaml::Value& config, bool has_active_profile) {
  std::set<std::string> targets(std::begin(kAlwaysBuiltInTargets), std::end(kAlwaysBuiltInTargets));
  if (has_active_profile) targets.insert(std::begin(kProfileBuiltInTargets), std::end(kProfileBuiltInTargets));
  add_names(config, "proxies", profiles::KeyMatching::FoldedDashes, targets);
  add_names(config, "proxy-groups", profiles::KeyMatching::Exact, targets);
  return targets;
}

bool is_rule_target_missing(const ParsedUserRule& rule, const yaml::Value& config,
                            const std::set<std::string>& targets) {
  // The target of a `SUB-RULE` is a key of `sub-rules`, so a proxy or group of that name does not
  // satisfy it, nor does a built-in target.
  if (rule.type == "SUB-RULE") {
    const yaml::Value* sub_rules = config.find("sub-rules");
    return sub_rules == nullptr || !sub_rules->is_mapping() || !sub_rules->contains(rule.target);
  }
  return !targets.contains(rule.target);
}

// Checks every enabled rule before touching the configuration, so a bad rule leaves it as it was.
Result<void> inject_user_rules_into_config(yaml::Value& config, const std::vector<UserRule>& rules,
                                           ConfigSummary& summary) {
  if (rules.empty()) return {};
  const auto normalized = TRY(normalize_user_rules(rules));
  // Every built-in target counts here, active profile or not: the builder only runs for a profile.
  const auto targets = collect_rule_targets(config, true);

  std::vector<yaml::Value> kept;
  bool process_rule = false;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    const auto& rule = normalized[i];
    if (!rule.enabled) continue;
    auto parsed = parse_user_rule_line(rule.rule);
    if (!parsed) return fail(AppError::config(parsed.error().text));
    if (is_rule_target_missing(*parsed, config, targets))
      return fail(AppError::config(fmt::format(fmt::runtime(kUserRuleTargetMissingPattern), i + 1)));
    process_rule = process_rule || is_process_rule(*parsed, rule.rule);
    kept.push_back(yaml::Value::string(rule.rule));
  }

  yaml::Value* sequence = TRY(rules_sequence(config));
  const std::size_t count = kept.size();
  put_at_head(*sequence, std::move(kept));
  // Overrides the mode the source set, but only when an enabled rule matches on processes.
  if (process_rule) config.set("find-process-mode", yaml::Value::string("strict"));
  // Adds to the count already in the summary, so that count must cover the earlier rules by now.
  summary.rule_count += count;
  if (count > 0) summary.warnings.push_back(fmt::format("已在订阅和 OpenAI 规则之前应用 {} 条本地用户规则", count));
  return {};
}

std::vector<std::string> proxy_group_targets(const yaml::Value& config) {
  std::vector<std::string> names;
  const yaml::Value* groups = config.find("proxy-groups");
  if (groups == nullptr || !groups->is_sequence()) return names;
  for (const auto& group : groups->items()) {
    const auto* name = group.find_string("name");
    if (name != nullptr && std::ranges::find(kNotRouteTargets, *name) == std::end(kNotRouteTargets))
      names.push_back(*name);
  }
  return names;
}

// A route that is switched off changes nothing, while one switched on without an applied policy
// fails the build instead of being skipped.
Result<void> inject_domain_route_rules(yaml::Value& config, const domain_route::Document& document,
                                       ConfigSummary& summary) {
  if (!document.enabled) return {};
  if (!document.applied) return fail(AppError::config(std::string(kDomainRouteNotAppliedText)));
  const auto& policy = *document.applied;

  std::string target = policy.target;
  const auto groups = proxy_group_targets(config);
  if (std::ranges::find(groups, target) == groups.end()) {
    // Rejecting keeps the listed domains from falling through to later rules and leaving by an
    // outbound the user did not choose.
    target = "REJECT";
    summary.warnings.emplace_back(kDomainRouteTargetMissingText);
  }

  yaml::Value* sequence = TRY(rules_sequence(config));
  std::vector<yaml::Value> head;
  head.reserve(policy.domains.size());
  for (const auto& domain : policy.domains) {
    // With the target `Proxy`, `*.example.com` becomes `DOMAIN-WILDCARD,*.example.com,Proxy` and
    // `example.com` becomes `DOMAIN,example.com,Proxy`.
    const std::string_view type = domain.size() >= 2 && domain.starts_with("*.") ? "DOMAIN-WILDCARD" : "DOMAIN";
    head.push_back(yaml::Value::string(fmt::format("{},{},{}", type, domain, target)));
  }
  put_at_head(*sequence, std::move(head));
  // Recounts the whole sequence, replacing the earlier figure instead of adding to it.
  summary.rule_count = sequence->items().size();
  return {};
}

}  // namespace brimvale::routing
