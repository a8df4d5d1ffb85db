#pragma once
// What `get_current_node_details` answers: the node a group routes through now and how it is set up.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brimvale {

struct DelayHistoryEntry {
  std::optional<std::string> time;
  std::uint32_t delay_ms = 0;  // 0: a failed measurement
  bool operator==(const DelayHistoryEntry&) const = default;
};

struct NodeDetails {
  std::string group;
  std::string node_name;
  std::vector<std::string> route_chain;
  std::string node_type;
  std::optional<bool> alive;
  std::optional<bool> udp;
  std::optional<bool> uot;
  std::optional<bool> xudp;
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::optional<bool> smux;
  std::optional<std::string> provider_name;
  std::optional<std::string> masked_server;
  std::optional<std::uint16_t> port;
  std::optional<std::string> network;
  std::optional<std::string> tls;
  std::optional<std::string> dialer_proxy;
  std::optional<std::string> interface_name;
  std::vector<DelayHistoryEntry> history;
  std::optional<std::uint32_t> last_delay_ms;
  bool operator==(const NodeDetails&) const = default;
};

// The keys in the order the page reads them; absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeDetails& details);

}  // namespace brimvale
