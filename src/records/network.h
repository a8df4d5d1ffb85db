#pragma once
// The network side's records: how traffic is taken into the core, the proxy-control request, the
// reachability checks with the network safety report, and the traffic ingress of domain routing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/enums.h"
#include "util/json_read.h"

namespace brimvale {

// "manual", "system_proxy" or "tun", for records that carry the mode as plain text.
[[nodiscard]] std::string network_mode_name(NetworkMode mode);

// Why a reachability check got no HTTP answer.
enum class ProbeFailureKind : std::uint8_t { Timeout, Certificate, Tls, TlsHandshakeInterrupted, Dns, Tunnel, Connect, Other };

// One HTTP reachability check.
struct ProbeCheck {
  std::string target;  // "google", "cloudflare", "openai" in the network safety check
  std::string url;
  bool success = false;  // the answer's status equals `expected_status`
  std::uint16_t expected_status = 0;
  std::optional<std::uint16_t> actual_status;  // none when no HTTP answer came
  std::uint64_t latency_ms = 0;
  std::string detail;
  std::optional<ProbeFailureKind> failure_kind;  // only when no HTTP answer came

  bool operator==(const ProbeCheck&) const = default;
};

// The result of `run_network_safety_check` and the payload of "network-safety-report".
struct NetworkSafetyReport {
  bool success = false;
  std::string proxy_endpoint;  // "http://127.0.0.1:{port}", or kDirectProbeEndpoint
  std::vector<ProbeCheck> checks;
  std::vector<std::string> warnings;

  bool operator==(const NetworkSafetyReport&) const = default;
};

// The `proxyEndpoint` of a report whose checks went out directly rather than through the local port.
inline constexpr std::string_view kDirectProbeEndpoint = "system-tun";

// How traffic enters the core, as domain routing sees it.
enum class IngressState : std::uint8_t { Stopped, SystemProxy, Tun, LocalOnly, Unavailable, Unknown };

// The `ingress` member of the domain-route status.
struct IngressStatus {
  IngressState state = IngressState::Unknown;
  std::string message;

  bool operator==(const IngressStatus&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const ProbeCheck& check);
// A list of checks as a JSON array, empty included (never null).
[[nodiscard]] nlohmann::ordered_json to_json_value(const std::vector<ProbeCheck>& checks);
[[nodiscard]] nlohmann::ordered_json to_json_value(const NetworkSafetyReport& report);
[[nodiscard]] nlohmann::ordered_json to_json_value(const IngressStatus& status);

// The argument `request` of `proxy_control_action`, tagged by "action".
struct Request {
  struct Refresh {
    bool operator==(const Refresh&) const = default;
  };
  struct Start {
    std::optional<NetworkMode> mode;
    bool operator==(const Start&) const = default;
  };
  struct Switch {
    NetworkMode mode = NetworkMode::Manual;
    bool operator==(const Switch&) const = default;
  };
  struct Stop {
    std::optional<NetworkMode> mode;
    bool operator==(const Stop&) const = default;
  };
  std::variant<Refresh, Start, Switch, Stop> action;
  bool operator==(const Request&) const = default;
};

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<ProbeFailureKind> {
  static constexpr Word<ProbeFailureKind> words[] = {
      {"timeout", ProbeFailureKind::Timeout},
      {"certificate", ProbeFailureKind::Certificate},
      {"tls", ProbeFailureKind::Tls},
      {"tls_handshake_interrupted", ProbeFailureKind::TlsHandshakeInterrupted},
      {"dns", ProbeFailureKind::Dns},
      {"tunnel", ProbeFailureKind::Tunnel},
      {"connect", ProbeFailureKind::Connect},
      {"other", ProbeFailureKind::Other},
  };
};

template <>
struct Words<IngressState> {
  static constexpr Word<IngressState> words[] = {
      {"stopped", IngressState::Stopped},
      {"system_proxy", IngressState::SystemProxy},
      {"tun", IngressState::Tun},
      {"local_only", IngressState::LocalOnly},
      {"unavailable", IngressState::Unavailable},
      {"unknown", IngressState::Unknown},
  };
};

template <>
struct Record<Request::Refresh> {
  static constexpr std::string_view name = "Request::Refresh";
  static constexpr Form form = Form::StructVariant;
  static constexpr std::array<FieldSpec, 0> fields{};
};

// Start and Stop take the same optional mode.
template <typename V, detail::FixedName Name>
struct OptionalModeVariant {
  static constexpr std::string_view name = Name.view();
  static constexpr Form form = Form::StructVariant;
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {optional<&V::mode>("mode")};
};
template <>
struct Record<Request::Start> : OptionalModeVariant<Request::Start, "Request::Start"> {};
template <>
struct Record<Request::Stop> : OptionalModeVariant<Request::Stop, "Request::Stop"> {};

template <>
struct Record<Request::Switch> {
  static constexpr std::string_view name = "Request::Switch";
  static constexpr Form form = Form::StructVariant;
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {required<&Request::Switch::mode>("mode")};
};

template <>
struct Tagged<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "action";
  static constexpr VariantSpec variants[] = {
      variant<Request, Request::Refresh>("refresh"),
      variant<Request, Request::Start>("start"),
      variant<Request, Request::Switch>("switch"),
      variant<Request, Request::Stop>("stop"),
  };
};

}  // namespace brimvale::json
