#pragma once
// The takeover record `system-proxy-snapshot.json`: the user's system proxy settings saved before the
// system takes them over, so that a later run can give them back even after a crash.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_read.h"
#include "util/result.h"

namespace brimvale {

// One protocol's proxy setting of a macOS network service.
struct ProxyProtocolState {
  bool enabled = false;
  std::string server;
  std::uint16_t port = 0;
  bool operator==(const ProxyProtocolState&) const = default;
};

// The proxy settings of one macOS network service.
struct MacServiceProxyState {
  std::string service;
  ProxyProtocolState http;
  ProxyProtocolState https;
  ProxyProtocolState socks;
  std::vector<std::string> bypass_domains;
  bool operator==(const MacServiceProxyState&) const = default;
};

// One saved set of system proxy settings, tagged by "platform". Only the Windows form is produced
// here, but every form is read.
struct SystemProxySnapshot {
  struct Macos {
    std::vector<MacServiceProxyState> services;
    bool operator==(const Macos&) const = default;
  };
  struct Linux {
    std::map<std::string, std::string> values;  // written in ascending byte order of the keys
    bool operator==(const Linux&) const = default;
  };
  // The values of the same names under the current user's Internet Settings key; none where the
  // value does not exist.
  struct Windows {
    std::uint32_t proxy_enable = 0;
    std::optional<std::string> proxy_server;
    std::optional<std::string> proxy_override;
    std::optional<std::string> auto_config_url;
    bool operator==(const Windows&) const = default;
  };
  std::variant<Macos, Linux, Windows> platform;
  bool operator==(const SystemProxySnapshot&) const = default;
};

// The whole content of the file: the tracked takeover, or the bare snapshot that earlier versions
// wrote. Read without a tag: tracked first, then bare.
struct WindowsProxyLease {
  struct Tracked {
    SystemProxySnapshot original;               // what a restoration puts back
    std::optional<SystemProxySnapshot> before;  // the live settings found just before this write
    SystemProxySnapshot applied;                // the settings written for the takeover
    bool committed = false;                     // `applied` has reached the system
    bool operator==(const Tracked&) const = default;
  };
  // The bare form stands first only so that the lease is default-constructible: g++ does not yet
  // count a nested struct with member initialisers as such inside its enclosing class. Reading
  // order is the table's below, not this one.
  std::variant<SystemProxySnapshot, Tracked> form;
  bool operator==(const WindowsProxyLease&) const = default;
};

// The pretty text of the file. No member holds a float, so the text is always whole.
[[nodiscard]] std::string write_system_proxy_snapshot(const WindowsProxyLease& lease);
// The file's text; a failure is InvalidInput with the reader's text, which the caller words.
[[nodiscard]] Result<WindowsProxyLease> read_windows_proxy_lease(std::string_view text);

[[nodiscard]] nlohmann::ordered_json to_json_value(const SystemProxySnapshot& snapshot);
[[nodiscard]] nlohmann::ordered_json to_json_value(const WindowsProxyLease& lease);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<ProxyProtocolState> {
  static constexpr std::string_view name = "ProxyProtocolState";
  static constexpr FieldSpec fields[] = {
      required<&ProxyProtocolState::enabled>("enabled"),
      required<&ProxyProtocolState::server>("server"),
      required<&ProxyProtocolState::port>("port"),
  };
};

template <>
struct Record<MacServiceProxyState> {
  static constexpr std::string_view name = "MacServiceProxyState";
  static constexpr FieldSpec fields[] = {
      required<&MacServiceProxyState::service>("service"),
      required<&MacServiceProxyState::http>("http"),
      required<&MacServiceProxyState::https>("https"),
      required<&MacServiceProxyState::socks>("socks"),
      required<&MacServiceProxyState::bypass_domains>("bypassDomains"),
  };
};

template <>
struct Record<SystemProxySnapshot::Macos> {
  static constexpr std::string_view name = "SystemProxySnapshot::Macos";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {required<&SystemProxySnapshot::Macos::services>("services")};
};

template <>
struct Record<SystemProxySnapshot::Linux> {
  static constexpr std::string_view name = "SystemProxySnapshot::Linux";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {required<&SystemProxySnapshot::Linux::values>("values")};
};

template <>
struct Record<SystemProxySnapshot::Windows> {
  static constexpr std::string_view name = "SystemProxySnapshot::Windows";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {
      required<&SystemProxySnapshot::Windows::proxy_enable>("proxy_enable"),
      optional<&SystemProxySnapshot::Windows::proxy_server>("proxy_server"),
      optional<&SystemProxySnapshot::Windows::proxy_override>("proxy_override"),
      optional<&SystemProxySnapshot::Windows::auto_config_url>("auto_config_url"),
  };
};

template <>
struct Tagged<SystemProxySnapshot> {
  static constexpr std::string_view name = "SystemProxySnapshot";
  static constexpr std::string_view tag = "platform";
  static constexpr VariantSpec variants[] = {
      variant<SystemProxySnapshot, SystemProxySnapshot::Macos>("macos"),
      variant<SystemProxySnapshot, SystemProxySnapshot::Linux>("linux"),
      variant<SystemProxySnapshot, SystemProxySnapshot::Windows>("windows"),
  };
};

template <>
struct Record<WindowsProxyLease::Tracked> {
  static constexpr std::string_view name = "WindowsProxyLease::Tracked";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {
      required<&WindowsProxyLease::Tracked::original>("original"),
      optional<&WindowsProxyLease::Tracked::before>("before"),
      required<&WindowsProxyLease::Tracked::applied>("applied"),
      with_default<&WindowsProxyLease::Tracked::committed, false>("committed"),
  };
};

template <>
struct Untagged<WindowsProxyLease> {
  static constexpr std::string_view name = "WindowsProxyLease";
  static constexpr Alternative alternatives[] = {
      alternative<WindowsProxyLease, WindowsProxyLease::Tracked>(),
      alternative<WindowsProxyLease, SystemProxySnapshot>(),
  };
};

}  // namespace brimvale::json
