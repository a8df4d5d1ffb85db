#pragma once
// What an inspection found in a configuration text: counts of nodes, groups, providers and rules,
// the node protocols and group types, and the findings worth the user's look.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brimvale {

inline constexpr std::string_view kConfigSummaryFormat = "clash-meta/mihomo-yaml";

struct ConfigSummary {
  std::string format{kConfigSummaryFormat};
  std::uint64_t node_count = 0;
  std::uint64_t proxy_group_count = 0;
  std::uint64_t proxy_provider_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t rule_provider_count = 0;
  bool dns_configured = false;
  bool tun_configured = false;
  std::vector<std::string> node_protocols;           // distinct, ascending byte order
  std::vector<std::string> proxy_group_types;        // distinct, ascending
  std::vector<std::string> unsupported_group_types;  // distinct, ascending
  std::vector<std::string> warnings;                 // in the order found

  bool operator==(const ConfigSummary&) const = default;
};

// The 12 keys in their order.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ConfigSummary& summary);

}  // namespace brimvale
