/*
 * Judges a user-rule list by normalising it, building the effective configuration with no user
 * rules in it, collecting the targets found there and looking up the target of each rule among
 * them. The two public checks share `validate_normalized` but differ in order: the validation
 * normalises first, so a malformed list is answered without building a configuration, while the
 * view needs the targets either way and builds first. Faults of the list travel inside the result
 * as display texts. A failed Result means that the configuration could not be built or read, or
 * that a normalised rule did not parse.
 */
#include "routing/user_rules_check.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/rule_injection.h"
#include "config/user_rule_grammar.h"
#include "records/command_error.h"

namespace brimvale::routing {

namespace {

// Depends on the context alone, so these warnings appear even for an empty list.
void add_standing_warnings(const RoutingContext& context, std::vector<std::string>& warnings) {
  warnings.emplace_back(kUserRulesScopeWarning);
  if (context.settings.manual_outbound) warnings.emplace_back(kLegacyOutboundWarning);
  // Leaving early keeps the mode and core warnings out: with no profile, Global mode and a stopped
  // core, only the missing profile is reported of the three.
  if (!context.has_active_profile) {
    warnings.emplace_back(kNoActiveProfileWarning);
    return;
  }
  if (context.routing_mode != RoutingMode::Rule) warnings.emplace_back(kNotRuleModeWarning);
  if (!context.core_running) warnings.emplace_back(kCoreStoppedWarning);
}

void add_rule_warnings(const std::vector<UserRule>& rules, std::vector<std::string>& warnings) {
  // Disabled rules are filtered out before the test, so a disabled MATCH rule brings no MATCH
  // warning, only the one about disabled rules.
  const auto enabled_with = [&rules](auto test) {
    return std::ranges::any_of(rules, [&test](const UserRule& rule) { return rule.enabled && test(rule.rule); });
  };
  if (enabled_with([](std::string_view rule) { return rule.starts_with("MATCH,"); })) {
    warnings.emplace_back(kUserMatchWarning);
  }
  // Case-sensitive over the whole text, unlike the injection's own look for process rules.
  if (enabled_with([](std::string_view rule) { return rule.find("PROCESS-") != std::string_view::npos; })) {
    warnings.emplace_back(kProcessRuleWarning);
  }
  if (std::ranges::any_of(rules, [](const UserRule& rule) { return !rule.enabled; })) {
    warnings.emplace_back(kDisabledRulesWarning);
  }
}

std::string preview_of(const std::vector<UserRule>& rules) {
  yaml::Value listed = yaml::Value::sequence();
  for (const UserRule& rule : rules) {
    // With every rule disabled the sequence stays empty, but the `rules` key is still emitted.
    if (rule.enabled) listed.items().push_back(yaml::Value::string(rule.rule));
  }
  yaml::Value root = yaml::Value::mapping();
  root.set("rules", std::move(listed));
  return yaml::emit(root);
}

// The result for a list that does not normalise: the one display text of its failure, nothing else.
UserRulesValidation not_normalized(const AppError& failure) {
  // Only the errors are filled in; `valid` keeps the default that the record gives it.
  UserRulesValidation validation;
  validation.errors.push_back(error_display_text(failure));
  return validation;
}

// The check of a normalised list against an effective configuration already read, with its targets.
Result<UserRulesValidation> validate_normalized(const yaml::Value& config, const std::set<std::string>& targets,
                                                const RoutingContext& context, std::vector<UserRule> normalized) {
  UserRulesValidation validation;
  add_standing_warnings(context, validation.warnings);
  add_rule_warnings(normalized, validation.warnings);
  // The number counts disabled rules too, so it matches the position in the list. With a disabled
  // second and an enabled third rule both lacking their target, the warning names 2, the error
  // names 3, and the list is invalid because of the third alone.
  for (std::size_t n = 1; const UserRule& rule : normalized) {
    const ParsedUserRule parsed = TRY(parse_user_rule_line(rule.rule));
    if (is_rule_target_missing(parsed, config, targets)) {
      std::string text = fmt::format("第 {} 条规则的目标不存在于当前订阅；请选择现有策略或停用该规则", n);
      (rule.enabled ? validation.errors : validation.warnings).push_back(std::move(text));
    }
    ++n;
  }
  // The preview reads the list by reference, so it has to be made before the list is moved into
  // the result. Validity follows from the errors alone; warnings never block.
  validation.preview = preview_of(normalized);
  validation.valid = validation.errors.empty();
  validation.normalized_rules = std::move(normalized);
  return validation;
}

}  // namespace

Result<yaml::Value> parse_effective_config_mapping(const StagedChangeServices& services,
                                                   const RoutingContext& context) {
  // The empty rule list keeps the outcome independent of the stored rules and of those being
  // checked.
  const profiles::EffectiveConfig built = TRY(build_effective_config_with_rules(services, context, {}));
  auto parsed = yaml::parse(built.text);
  if (!parsed) return fail(AppError::config(std::move(parsed).error()));
  if (!parsed->is_mapping()) return fail(AppError::config(std::string(kConfigRootInvalidText)));
  return std::move(*parsed);
}

Result<UserRulesValidation> validate_user_rules_against_context(const StagedChangeServices& services,
                                                                const RoutingContext& context,
                                                                const std::vector<UserRule>& rules) {
  auto normalized = normalize_user_rules(rules);
  if (!normalized) return not_normalized(normalized.error());
  const yaml::Value config = TRY(parse_effective_config_mapping(services, context));
  return validate_normalized(config, collect_rule_targets(config, context.has_active_profile), context,
                             std::move(*normalized));
}

Result<UserRulesView> build_user_rules_view(const StagedChangeServices& services, const UserRulesDocument& document,
                                            const RoutingContext& context) {
  const yaml::Value config = TRY(parse_effective_config_mapping(services, context));
  const std::set<std::string> targets = collect_rule_targets(config, context.has_active_profile);
  auto normalized = normalize_user_rules(document.rules);
  // The list is moved from only in the branch where normalising succeeded; the other branch reads
  // just the error. Either way the view is still built, so a stored list that no longer normalises
  // can be shown.
  UserRulesValidation validation = normalized ? TRY(validate_normalized(config, targets, context, std::move(*normalized)))
                                              : not_normalized(normalized.error());

  UserRulesView view;
  view.revision = document.revision;
  // Taken from the document, not from the normalised list, which may differ from it or not exist.
  view.rules = document.rules;
  for (const UserRulesRevision& entry : document.history) {
    view.history.push_back(UserRulesHistoryEntry{.id = entry.id, .created_at = entry.created_at, .count = entry.rules.size()});
  }
  view.targets.assign(targets.begin(), targets.end());
  view.warnings = std::move(validation.warnings);
  // Errors are appended to the warnings, so a reader of the view cannot tell them apart except by
  // their place after the warnings.
  std::ranges::move(validation.errors, std::back_inserter(view.warnings));
  // Stays unset without an active profile.
  if (context.has_active_profile) view.routing_mode = context.routing_mode;
  return view;
}

}  // namespace brimvale::routing
