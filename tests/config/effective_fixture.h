#pragma once
// Inputs for building effective configurations in tests: settings, policies, the node rules of the
// failover group, and the checked-in source and expected files.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/effective.h"
#include "records/settings.h"
#include "support/build_paths.h"

namespace brimvale::profiles::testing {

inline std::string profiles_test_file(std::string_view relative) {
  return std::string(brimvale::test::source_dir()) + "/tests/config/" + std::string(relative);
}

inline std::string read_test_file(std::string_view relative) {
  std::ifstream in(profiles_test_file(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A numeric secret, so the writer's quoting is part of every expected file.
inline AppSettings test_settings(NetworkMode network = NetworkMode::Manual, ProxyMode proxy = ProxyMode::Ai) {
  AppSettings settings;
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  settings.controller_secret = "123456";
  settings.network_mode = network;
  settings.proxy_mode = proxy;
  return settings;
}

inline OpenAiPolicy enabled_policy(std::initializer_list<std::string_view> nodes, std::uint8_t max_nodes = 10,
                                   std::uint32_t benchmark_version = 2) {
  OpenAiPolicy policy;
  policy.enabled = true;
  policy.max_nodes = max_nodes;
  policy.benchmark_version = benchmark_version;
  for (auto name : nodes) {
    OpenAiNodeScore score;
    score.name = std::string(name);
    policy.selected_nodes.push_back(score);
  }
  return policy;
}

// Nodes named after the United States or Japan lie in an allowed region; the others do not. Costs come
// from the preferences' own nodes, by name.
inline FailoverNodeRules test_node_rules() {
  FailoverNodeRules rules;
  rules.is_supported_region_node = [](std::string_view name) {
    return name.find("US") != std::string_view::npos || name.find("JP") != std::string_view::npos;
  };
  rules.resolve_node_costs = [](const CostPreferences& preferences, std::string_view) -> Result<ResolvedNodeCosts> {
    ResolvedNodeCosts costs;
    costs.mode = preferences.mode;
    costs.max_multiplier = preferences.max_multiplier;
    costs.allow_unknown = preferences.allow_unknown;
    for (const auto& [name, cost] : preferences.nodes) costs.multipliers[name] = cost.multiplier;
    return costs;
  };
  return rules;
}

// The data folder the tests' builds take the core's home from; nothing is created in it.
inline CoreHome test_core_home() { return user_core_home("/test-data/brimvale"); }

inline EffectiveConfig build_or_fail(std::string_view source, const AppSettings& settings,
                                     RoutingMode mode = RoutingMode::Rule, const OpenAiPolicy* policy = nullptr) {
  auto built = build_effective_config(source, settings, mode, policy, test_node_rules(), test_core_home());
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text);
  return built.value_or(EffectiveConfig{});
}

}  // namespace brimvale::profiles::testing
