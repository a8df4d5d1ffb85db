/*
 * Writes the details of a node as one JSON object in a fixed key order. Plain fields are assigned
 * directly, optional ones pass through a small helper that writes null for an absent value, and
 * the delay history is built entry by entry as a nested array.
 */
#include "records/node_details.h"

#include <nlohmann/json.hpp>

namespace brimvale {
namespace {

// Tests whether a value is present, not whether it is true: an optional holding false gives false
// and one holding 0 gives 0. Only an empty optional gives null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json_value(const NodeDetails& details) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["group"] = details.group;
  out["nodeName"] = details.node_name;
  out["routeChain"] = details.route_chain;
  out["nodeType"] = details.node_type;
  out["alive"] = or_null(details.alive);
  out["udp"] = or_null(details.udp);
  out["uot"] = or_null(details.uot);
  out["xudp"] = or_null(details.xudp);
  out["tfo"] = or_null(details.tfo);
  out["mptcp"] = or_null(details.mptcp);
  out["smux"] = or_null(details.smux);
  out["providerName"] = or_null(details.provider_name);
  out["maskedServer"] = or_null(details.masked_server);
  out["port"] = or_null(details.port);
  out["network"] = or_null(details.network);
  out["tls"] = or_null(details.tls);
  out["dialerProxy"] = or_null(details.dialer_proxy);
  out["interface"] = or_null(details.interface_name);
  // Starts as an array so that a node without measurements gets [] rather than null.
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const DelayHistoryEntry& entry : details.history) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["time"] = or_null(entry.time);
    // Written as it is, so a failed measurement shows as 0, while a missing time in the same entry
    // shows as null.
    item["delayMs"] = entry.delay_ms;
    history.push_back(std::move(item));
  }
  out["history"] = std::move(history);
  out["lastDelayMs"] = or_null(details.last_delay_ms);
  return out;
}

}  // namespace brimvale
