#pragma once
// The core's answers for a profile of 10,000 nodes, shaped as the core writes them (Go's sorted keys):
// node entries of varied names, and the groups that list them all.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brimvale::bench {

inline constexpr int kLargeProfileNodes = 10000;

inline std::string node_name(int n) {
  static const char* const kShapes[] = {"🇺🇸 美国 洛杉矶", "🇭🇰 香港 IPLC | 1.5x", "🇯🇵 日本 东京 Premium 倍率:2",
                                        "SG-Singapore [x0.8]", "Taiwan 台湾 家宽", "UK London 2倍", "Node in Tokyo",
                                        "🇩🇪 Frankfurt ×3"};
  return fmt::format("{} {:05}", kShapes[n % std::size(kShapes)], n);
}

inline nlohmann::json node_entry(const std::string& name, int n) {
  return {{"alive", true},  {"dialer-proxy", ""}, {"extra", nlohmann::json::object()},
          {"history", {{{"time", "2025-11-21T10:24:17.123456789+08:00"}, {"delay", 80 + n % 200}}}},
          {"id", fmt::format("6f1c9b8e-2f4a-4c3b-8d7e-{:012}", n)}, {"interface", ""}, {"mptcp", false},
          {"name", name}, {"routing-mark", 0}, {"smux", false}, {"tfo", false}, {"type", "Shadowsocks"},
          {"udp", true}, {"uot", false}, {"xudp", false}};
}

inline nlohmann::json group_entry(std::string_view name, std::string_view type, const nlohmann::json& all) {
  return {{"alive", true}, {"all", all}, {"extra", nlohmann::json::object()}, {"hidden", false},
          {"history", nlohmann::json::array()}, {"icon", ""}, {"name", name}, {"now", all[0]},
          {"type", type}, {"udp", true}};
}

// GET proxies of the profile: every node, and the groups `groups` (name, API type) listing them all.
inline std::string proxies_answer(std::initializer_list<std::pair<std::string_view, std::string_view>> groups) {
  nlohmann::json proxies = nlohmann::json::object();
  nlohmann::json all = nlohmann::json::array();
  for (int n = 0; n < kLargeProfileNodes; ++n) {
    const std::string name = node_name(n);
    proxies[name] = node_entry(name, n);
    all.push_back(name);
  }
  for (const auto& [name, type] : groups) proxies[std::string(name)] = group_entry(name, type, all);
  for (const char* builtin : {"DIRECT", "REJECT"}) proxies[builtin] = node_entry(builtin, 0);
  return nlohmann::json{{"proxies", proxies}}.dump();
}

// GET providers/proxies of the same profile: "default" and one provider per group, each carrying
// every node's entry, as the core lists them.
inline std::string providers_answer(std::initializer_list<std::string_view> groups) {
  nlohmann::json members = nlohmann::json::array();
  for (int n = 0; n < kLargeProfileNodes; ++n) members.push_back(node_entry(node_name(n), n));
  nlohmann::json providers = nlohmann::json::object();
  const auto provider = [&](std::string_view name) {
    providers[std::string(name)] = {{"expectedStatus", "*"}, {"name", name},     {"proxies", members},
                                    {"testUrl", ""},         {"type", "Proxy"},  {"updatedAt", "0001-01-01T00:00:00Z"},
                                    {"vehicleType", "Compatible"}};
  };
  provider("default");
  for (std::string_view group : groups) provider(group);
  return nlohmann::json{{"providers", providers}}.dump();
}

}  // namespace brimvale::bench
