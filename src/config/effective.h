#pragma once
// The effective configuration: a profile revision's source configuration turned into the exact text
// the core is started or reloaded with. Everything in the source that would open listeners, expose
// the controller or run scripts is taken away; the core is bound to loopback with the application's
// own ports and secret; TUN and DNS settings, health-check defaults, the AI failover group and the
// user's and the domain route's rules are added. The source text itself is never changed.
//
// The builder is a pure computation over its inputs and may run on any thread.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_policy.h"
#include "records/config_summary.h"
#include "records/cost.h"
#include "records/enums.h"
#include "records/settings.h"
#include "util/result.h"
#include "util/yaml_value.h"

namespace brimvale::profiles {

inline constexpr std::string_view kEqualPortsText = "mixed port 与 controller port 不能相同";
inline constexpr std::string_view kScriptRefusedText = "MVP 不接受包含 script 的远程配置";
inline constexpr std::string_view kProfileNotMappingText = "profile 必须是 YAML 对象";
inline constexpr std::string_view kLegacyFixedOutboundText =
    "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。";

inline constexpr std::string_view kTunDeviceName = "Brimvale";
inline constexpr std::string_view kTunInet6Address = "fdfe:dcba:9876::1/126";

inline constexpr std::string_view kOpenAiGroupName = "🤖 OpenAI 自动灾备";
inline constexpr std::string_view kHealthCheckUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kOpenAiReachabilityUrl = "https://api.openai.com/v1/models";
inline constexpr std::string_view kBenchmarkMarkerName = "__CORVID_STATION_OPENAI_BENCHMARK__";

// The node costs of a profile's revision as the cost preferences resolve them: the budget and, per
// node that has an identity, its multiplier when one is known, under the node's trimmed name (the name
// the policy keeps it by).
struct ResolvedNodeCosts {
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::map<std::string, std::optional<double>> multipliers;
};

// What the failover group asks of the node and cost subsystems: whether a node name lies in exactly
// one allowed region, and the resolution of the profile's cost preferences against the source text.
// Both must be set by whoever builds with an enabled AI policy; the application wires the real ones.
// The builder's refusal when an enabled failover group needs node rules it was not given.
inline constexpr std::string_view kFailoverRulesMissingText = "OpenAI 灾备节点规则未就绪";

struct FailoverNodeRules {
  std::function<bool(std::string_view name)> is_supported_region_node;
  std::function<Result<ResolvedNodeCosts>(const CostPreferences& preferences, std::string_view source)>
      resolve_node_costs;
};

// Where the core that receives the configuration runs: the application's data folder and the core's
// home (its `-d` folder) inside it. Provider paths resolve against the home; a `file` provider may read
// nothing of the data folder.
struct CoreHome {
  std::filesystem::path data_dir;
  std::filesystem::path home;
};

// The user's core: its home is the data folder's `runtime` folder.
[[nodiscard]] CoreHome user_core_home(const std::filesystem::path& data_dir);

struct EffectiveConfig {
  std::string text;
  ConfigSummary summary;  // of the source, with the builder's notices appended
};

// Conflict kLegacyFixedOutboundText while the settings still hold the legacy fixed outbound.
[[nodiscard]] Result<void> legacy_fixed_outbound_notice(const AppSettings& settings);

// Builds the effective configuration of `source`. Every failure is a Config error except the legacy
// outbound's conflict and the errors of the cost resolution and the user rules, which keep their kinds.
[[nodiscard]] Result<EffectiveConfig> build_effective_config(std::string_view source, const AppSettings& settings,
                                                             RoutingMode routing_mode, const OpenAiPolicy* policy,
                                                             const FailoverNodeRules& node_rules, const CoreHome& home);

// TUN mode's `dns`: the built-in DNS on with resolvers, no extra listener; warnings for what changed.
[[nodiscard]] Result<void> apply_tun_dns_settings(yaml::Value& root, ConfigSummary& summary);
// The address list under `key` of a `dns` mapping; empty when missing or null.
[[nodiscard]] Result<std::vector<std::string>> read_dns_address_list(const yaml::Value& dns, std::string_view key);

// Drops the providers' status entries from `proxies` and from every group, points the rules and
// sub-rules that named one at REJECT, and completes the health-check settings of url-test and fallback
// groups without overriding the source's own.
void apply_health_check_defaults(yaml::Value& root, ConfigSummary& summary);

// Puts the managed group first among the groups, inside GLOBAL, and its 14 rules first among the
// rules, for an enabled policy; nothing otherwise.
[[nodiscard]] Result<void> insert_openai_failover_group(yaml::Value& root, const OpenAiPolicy& policy,
                                                        const ResolvedNodeCosts& costs, RoutingMode routing_mode,
                                                        const FailoverNodeRules& node_rules, ConfigSummary& summary);

// The filter the benchmark configuration uses to drop its marker entry from a sequence: false only
// for a mapping whose `name` is exactly kBenchmarkMarkerName.
[[nodiscard]] bool is_not_benchmark_marker_entry(const yaml::Value& element);

}  // namespace brimvale::profiles
