/*
 * Builds the JSON of the proxy control state and the placeholder snapshot used before a real one
 * can be read. The snapshot writer nests the network and route writers, the route writer nests the
 * intent, and the serializer turns the finished tree into compact text.
 */
#include "records/proxy_control.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

// An absent id becomes an explicit null, so the key stays in the object.
nlohmann::ordered_json optional_uuid_value(const std::optional<Uuid>& id) {
  if (!id) return nullptr;
  return id->to_string();
}

}  // namespace

// Fields not set here keep their member defaults: serial 0, no route, and start, stop and switch
// all false.
ProxyControlSnapshot fallback_proxy_control_snapshot() {
  ProxyControlSnapshot snapshot;
  snapshot.network.state = std::string(kNetworkChecking);
  snapshot.network.label = std::string(kPendingNetworkLabel);
  snapshot.network.message = std::string(kPendingNetworkMessage);
  snapshot.tun_supported = true;
  return snapshot;
}

nlohmann::ordered_json to_json_value(const ProxyNetworkStatus& status) {
  nlohmann::ordered_json value;
  value["state"] = status.state;
  value["label"] = status.label;
  value["message"] = status.message;
  value["active"] = status.active;
  value["systemProxyActive"] = status.system_proxy_active;
  value["tunActive"] = status.tun_active;
  return value;
}

// `expectedRevision` is a plain number, while `profileRevision` is a UUID text or null; the two
// revisions are not interchangeable.
nlohmann::ordered_json to_json_value(const ProxyRouteIntent& intent) {
  nlohmann::ordered_json value;
  value["enabled"] = intent.enabled;
  value["expectedRevision"] = intent.expected_revision;
  value["profileId"] = optional_uuid_value(intent.profile_id);
  value["profileRevision"] = optional_uuid_value(intent.profile_revision);
  value["confirmed"] = intent.confirmed;
  return value;
}

nlohmann::ordered_json to_json_value(const ProxyRouteStatus& status) {
  nlohmann::ordered_json value;
  value["active"] = status.active;
  value["enabled"] = status.enabled;
  value["label"] = status.label;
  value["message"] = status.message;
  value["readyToToggle"] = status.ready_to_toggle;
  value["intent"] = to_json_value(status.intent);
  // A count, not the list of domains.
  value["domains"] = status.domains;
  value["target"] = status.target;
  return value;
}

// Since `configured_mode` takes part in `==` but is not written, two snapshots can compare unequal
// and still give the same text.
nlohmann::ordered_json to_json_value(const ProxyControlSnapshot& snapshot) {
  nlohmann::ordered_json value;
  value["serial"] = snapshot.serial;
  value["completed"] = snapshot.completed;
  value["busy"] = snapshot.busy;
  value["network"] = to_json_value(snapshot.network);
  // The route is dereferenced only when present; otherwise null is written, so the page finds the
  // key either way.
  if (snapshot.route) {
    value["route"] = to_json_value(*snapshot.route);
  } else {
    value["route"] = nullptr;
  }
  value["canStart"] = snapshot.can_start;
  value["canStop"] = snapshot.can_stop;
  value["canSwitch"] = snapshot.can_switch;
  value["tunSupported"] = snapshot.tun_supported;
  value["tunHint"] = snapshot.tun_hint;
  value["detail"] = snapshot.detail;
  return value;
}

std::string serialize_proxy_control_snapshot(const ProxyControlSnapshot& snapshot) {
  return to_compact_json(to_json_value(snapshot));
}

}  // namespace brimvale
