#include "nodes/selection_services.h"

#include "config/config_inspection.h"
#include "nodes/node_metadata.h"
#include "util/utf8.h"

namespace brimvale::nodes {

Result<ResolvedNodeCosts> resolve_node_costs(const SelectionServices& services, const CostPreferences& preferences,
                                             std::string_view source) {
  if (services.resolve_node_costs) return services.resolve_node_costs(preferences, source);
  return ResolvedNodeCosts{.mode = preferences.mode,
                           .max_multiplier = preferences.max_multiplier,
                           .allow_unknown = preferences.allow_unknown,
                           .multipliers = {}};
}

std::optional<double> lookup_node_cost(const ResolvedNodeCosts& costs, std::string_view node) {
  const auto found = costs.multipliers.find(std::string(utf8::trim_white_space(node)));
  if (found == costs.multipliers.end()) return std::nullopt;
  return found->second;
}

bool node_within_cost_budget(const ResolvedNodeCosts& costs, std::string_view node) {
  if (costs.mode == CostMode::Quality) return true;
  const auto multiplier = lookup_node_cost(costs, node);
  if (!multiplier) return costs.allow_unknown;
  return !costs.max_multiplier || *multiplier <= *costs.max_multiplier;
}

Result<std::map<std::string, NodeMetadata>> node_metadata_for_source(const SelectionServices& services,
                                                                     const CostPreferences& preferences,
                                                                     std::string_view source) {
  if (services.source_node_metadata) return services.source_node_metadata(preferences, source);
  auto root = profiles::parse_config_root(source);
  if (!root) return fail(AppError::config(std::move(root).error()));
  std::map<std::string, NodeMetadata> metadata;
  const yaml::Value* proxies = root->find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) return metadata;
  for (const yaml::Value& proxy : proxies->items()) {
    const std::string* name = proxy.is_mapping() ? proxy.find_string("name") : nullptr;
    if (name == nullptr || metadata.contains(*name)) continue;
    metadata.emplace(*name, classify_node_region(*name));
  }
  return metadata;
}

}  // namespace brimvale::nodes
