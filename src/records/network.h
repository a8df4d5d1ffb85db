#pragma once
// The network side's records: how traffic is taken into the core, and the proxy-control request.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "records/enums.h"
#include "util/json_read.h"

namespace brimvale {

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
