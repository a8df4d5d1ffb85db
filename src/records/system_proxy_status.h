#pragma once
// The results of `system_proxy_status` and `check_system_proxy_compatibility`.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/platform_words.h"

namespace brimvale {

struct SystemProxyStatus {
  // A takeover record exists and the live settings are still ours for the current mixed port.
  bool active = false;
  // The snapshot file's path whether or not it exists; none only when it cannot be resolved.
  std::optional<std::string> snapshot_path;
  std::string platform = std::string(platform::kTargetOs);

  bool operator==(const SystemProxyStatus&) const = default;
};

struct SystemProxyCompatibility {
  bool supported = true;
  // The live settings are exactly ours for the mixed port (the bypass list aside).
  bool system_configured = false;
  // `system_configured`, and both resolved proxies equal `expected_proxy`.
  bool compatible = false;
  std::string expected_proxy;  // "http://127.0.0.1:{mixed port}"
  std::optional<std::string> resolved_http;
  std::optional<std::string> resolved_https;
  std::string detail;

  bool operator==(const SystemProxyCompatibility&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const SystemProxyStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SystemProxyCompatibility& result);

}  // namespace brimvale
