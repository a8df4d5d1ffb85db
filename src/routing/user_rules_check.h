#pragma once
// The check of a user-rule list against the configuration the active profile would run: which targets
// exist, which problems are errors and which only warnings, and the preview of what reaches the core.
// Also the view of the stored rule document that the rules editor shows.

#include <string_view>
#include <vector>

#include "records/user_rules.h"
#include "routing/staged_change.h"
#include "util/result.h"
#include "util/yaml_value.h"

namespace brimvale::routing {

inline constexpr std::string_view kConfigRootInvalidText = "配置根节点无效";

// The warnings, in the order they are given.
inline constexpr std::string_view kUserRulesScopeWarning =
    "用户规则只处理进入 Mihomo 的连接；DIRECT 仍经过本地核心，不修改系统代理例外或 PAC。";
inline constexpr std::string_view kLegacyOutboundWarning = "旧版固定出口设置待确认迁移；请先前往自选节点页确认选点方式。";
inline constexpr std::string_view kNotRuleModeWarning =
    "当前为 Global/Direct 模式，规则不会按 Rule 模式参与匹配；保存不会自动切换模式。";
inline constexpr std::string_view kCoreStoppedWarning = "核心当前未运行；保存的用户规则将在下次启动时加载。";
inline constexpr std::string_view kNoActiveProfileWarning =
    "尚无活动订阅；仅校验 DIRECT/REJECT/REJECT-DROP 规则，选择订阅并启动后生效。";
inline constexpr std::string_view kUserMatchWarning = "用户 MATCH 规则会截断后续用户、OpenAI 及订阅规则。";
inline constexpr std::string_view kProcessRuleWarning =
    "进程规则已启用 strict 查找；仅匹配本机可识别进程，不代表网关上的远端应用识别。";
inline constexpr std::string_view kDisabledRulesWarning = "停用规则保留但不加载到核心；重新启用时会再次校验目标和语法。";

// The effective configuration of the context without user rules, read back as a mapping. A reading
// failure is a Config error with the reader's text, another root Config kConfigRootInvalidText; a
// failed build comes back unchanged.
[[nodiscard]] Result<yaml::Value> parse_effective_config_mapping(const StagedChangeServices& services,
                                                                 const RoutingContext& context);

// The list normalised and checked against the context. A list that does not normalise is no error
// but an invalid result with the one display text of its failure; a missing target is an error of an
// enabled rule and a warning of a disabled one. The preview holds the enabled rules under `rules`.
// The core's own test of the configuration is not part of this.
[[nodiscard]] Result<UserRulesValidation> validate_user_rules_against_context(const StagedChangeServices& services,
                                                                              const RoutingContext& context,
                                                                              const std::vector<UserRule>& rules);

// The document as the editor shows it under the context: its rules as stored, its history counted,
// the sorted targets, and the warnings of its rules followed by their errors.
[[nodiscard]] Result<UserRulesView> build_user_rules_view(const StagedChangeServices& services,
                                                          const UserRulesDocument& document,
                                                          const RoutingContext& context);

}  // namespace brimvale::routing
