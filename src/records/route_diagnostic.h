#pragma once
// The last diagnostic of the local route: the `lastDiagnostic` of the local route status.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/ai_routing.h"
#include "util/json_read.h"

namespace brimvale {

// What kind of fault ended a local-route request; the first is the default.
enum class LocalRouteErrorCategory : std::uint8_t {
  LocalProxyUnavailable,
  Dns,
  Tls,
  Certificate,
  ConnectTimeout,
  ConnectionReset,
  Connect,
  Send,
  ResponseTimeout,
  Authentication,
  Permission,
  RateOrQuota,
  UpstreamServer,
  UpstreamRequest,
  StreamInterrupted,
  StreamIdle,
  ModelRejected,
};

struct LocalRouteDiagnostic {
  std::int64_t timestamp = 0;
  LocalRouteErrorCategory category = LocalRouteErrorCategory::LocalProxyUnavailable;
  std::string code;
  std::string message;
  Target target = Target::Chatgpt;
  std::string stage;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> http_status;
  std::string attribution;
  bool operator==(const LocalRouteDiagnostic&) const = default;
};

// Keys in declared order, absent values as null; written compact inside the local route status.
[[nodiscard]] nlohmann::ordered_json to_json_value(const LocalRouteDiagnostic& diagnostic);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<LocalRouteErrorCategory> {
  static constexpr Word<LocalRouteErrorCategory> words[] = {
      {"local_proxy_unavailable", LocalRouteErrorCategory::LocalProxyUnavailable},
      {"dns", LocalRouteErrorCategory::Dns},
      {"tls", LocalRouteErrorCategory::Tls},
      {"certificate", LocalRouteErrorCategory::Certificate},
      {"connect_timeout", LocalRouteErrorCategory::ConnectTimeout},
      {"connection_reset", LocalRouteErrorCategory::ConnectionReset},
      {"connect", LocalRouteErrorCategory::Connect},
      {"send", LocalRouteErrorCategory::Send},
      {"response_timeout", LocalRouteErrorCategory::ResponseTimeout},
      {"authentication", LocalRouteErrorCategory::Authentication},
      {"permission", LocalRouteErrorCategory::Permission},
      {"rate_or_quota", LocalRouteErrorCategory::RateOrQuota},
      {"upstream_server", LocalRouteErrorCategory::UpstreamServer},
      {"upstream_request", LocalRouteErrorCategory::UpstreamRequest},
      {"stream_interrupted", LocalRouteErrorCategory::StreamInterrupted},
      {"stream_idle", LocalRouteErrorCategory::StreamIdle},
      {"model_rejected", LocalRouteErrorCategory::ModelRejected},
  };
};

}  // namespace brimvale::json
