/*
 * Judges nodes by traffic cost and by the region their names suggest. analyse_revision_node_costs
 * ties the steps together: it reads a revision's source once and hands the same text to
 * resolve_node_costs and node_metadata_for_source. The cost map that comes out is what
 * node_within_cost_budget consults through lookup_node_cost. Nothing is kept between calls here,
 * and a step that fails ends the analysis with its error.
 */
#include "nodes/selection_services.h"

#include <utility>

#include <fmt/format.h>

#include "config/config_inspection.h"
#include "config/entry_keys.h"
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
  // The name is trimmed before the search, so " HK 01 " finds the key "HK 01".
  const auto found = costs.multipliers.find(std::string(utf8::trim_white_space(node)));
  if (found == costs.multipliers.end()) return std::nullopt;
  return found->second;
}

bool node_within_cost_budget(const ResolvedNodeCosts& costs, std::string_view node) {
  if (costs.mode == CostMode::Quality) return true;
  const auto multiplier = lookup_node_cost(costs, node);
  if (!multiplier) return costs.allow_unknown;
  // With a maximum of 1.5, a known 1.5 passes and 2.0 does not; an unknown cost has already been
  // settled above.
  return !costs.max_multiplier || *multiplier <= *costs.max_multiplier;
}

Result<std::map<std::string, NodeMetadata>> node_metadata_for_source(std::string_view source) {
  auto root = profiles::parse_config_root(source);
  if (!root) return fail(AppError::config(std::move(root).error()));
  std::map<std::string, NodeMetadata> metadata;
  const yaml::Value* proxies = root->find("proxies");
  // A source that parses but has no proxies list gives an empty map, not an error.
  if (proxies == nullptr || !proxies->is_sequence()) return metadata;
  for (std::size_t index = 0; index < proxies->items().size(); ++index) {
    const yaml::Value& proxy = proxies->items()[index];
    if (!proxy.is_mapping()) continue;
    const std::string* name =
        TRY(profiles::field_string(proxy, "name", profiles::KeyMatching::FoldedDashes, fmt::format("proxies[{}]", index)));
    // emplace would keep the first entry anyway; the check spares classifying a repeated name.
    if (name == nullptr || metadata.contains(*name)) continue;
    metadata.emplace(*name, classify_node_region(*name));
  }
  return metadata;
}

Result<std::shared_ptr<const NodeCostAnalysis>> analyse_revision_node_costs(const SelectionServices& services,
                                                                           const std::filesystem::path& data_dir,
                                                                           const Uuid& profile_id,
                                                                           const Uuid& revision_id,
                                                                           const CostPreferences& preferences) {
  // A wired analysis replaces all the steps below, so the store is not read here.
  if (services.revision_node_costs) return services.revision_node_costs(data_dir, profile_id, revision_id, preferences);
  const std::string source =
      TRY(services.store.read_revision_file(data_dir, profile_id, revision_id, storage::RevisionFile::Source));
  NodeCostAnalysis analysis;
  analysis.costs = TRY(resolve_node_costs(services, preferences, source));
  analysis.metadata = TRY(node_metadata_for_source(source));
  return std::make_shared<const NodeCostAnalysis>(std::move(analysis));
}

}  // namespace brimvale::nodes
