/*
 * Converts the saved proxy settings to JSON text and back. Writing dispatches twice on the variant
 * held: lease_form chooses between the tracked takeover and the bare snapshot, and platform_body
 * writes the settings of one platform with its "platform" tag. A tracked lease passes through the
 * snapshot writer for each snapshot it holds. The keys must match the header's reading tables.
 */
#include "records/system_proxy.h"

#include "util/json_write.h"

namespace brimvale {
namespace {

using nlohmann::ordered_json;

// All three keys are required on reading, so a disabled protocol still writes its server and port.
ordered_json protocol_value(const ProxyProtocolState& state) {
  ordered_json out = ordered_json::object();
  out["enabled"] = state.enabled;
  out["server"] = state.server;
  out["port"] = state.port;
  return out;
}

ordered_json service_value(const MacServiceProxyState& service) {
  ordered_json out = ordered_json::object();
  out["service"] = service.service;
  out["http"] = protocol_value(service.http);
  out["https"] = protocol_value(service.https);
  out["socks"] = protocol_value(service.socks);
  out["bypassDomains"] = service.bypass_domains;
  return out;
}

// The list starts as an array, so no services gives [] and the required key is still there.
ordered_json platform_body(const SystemProxySnapshot::Macos& macos) {
  ordered_json out = ordered_json::object();
  out["platform"] = "macos";
  ordered_json services = ordered_json::array();
  for (const auto& service : macos.services) services.push_back(service_value(service));
  out["services"] = std::move(services);
  return out;
}

ordered_json platform_body(const SystemProxySnapshot::Linux& linux_values) {
  ordered_json out = ordered_json::object();
  out["platform"] = "linux";
  // The map is ordered by key bytes already; insertion keeps that order in the output.
  ordered_json values = ordered_json::object();
  for (const auto& [key, value] : linux_values.values) values[key] = value;
  out["values"] = std::move(values);
  return out;
}

// These keys use underscores, unlike "bypassDomains", because the reading table names them so.
ordered_json platform_body(const SystemProxySnapshot::Windows& windows) {
  ordered_json out = ordered_json::object();
  out["platform"] = "windows";
  out["proxy_enable"] = windows.proxy_enable;
  out["proxy_server"] = windows.proxy_server;
  out["proxy_override"] = windows.proxy_override;
  out["auto_config_url"] = windows.auto_config_url;
  return out;
}

ordered_json lease_form(const WindowsProxyLease::Tracked& tracked) {
  ordered_json out = ordered_json::object();
  out["original"] = to_json_value(tracked.original);
  // Both branches must have one type, hence the explicit JSON null; the key stays even without a
  // `before`.
  out["before"] = tracked.before ? to_json_value(*tracked.before) : ordered_json(nullptr);
  out["applied"] = to_json_value(tracked.applied);
  out["committed"] = tracked.committed;
  return out;
}

// Written without a wrapper, so "platform" stands at the top level, where a tracked lease has
// "original" and "applied".
ordered_json lease_form(const SystemProxySnapshot& bare) { return to_json_value(bare); }

}  // namespace

// Each platform in the variant needs its own platform_body overload, or this does not compile.
ordered_json to_json_value(const SystemProxySnapshot& snapshot) {
  return std::visit([](const auto& body) { return platform_body(body); }, snapshot.platform);
}

ordered_json to_json_value(const WindowsProxyLease& lease) {
  return std::visit([](const auto& form) { return lease_form(form); }, lease.form);
}

std::string write_system_proxy_snapshot(const WindowsProxyLease& lease) { return to_pretty_json(to_json_value(lease)); }

// A bare snapshot lacks the required "original" and "applied", so it fails as the tracked form and
// is then tried as a snapshot.
Result<WindowsProxyLease> read_windows_proxy_lease(std::string_view text) {
  return json::read_document<WindowsProxyLease>(text);
}

}  // namespace brimvale
