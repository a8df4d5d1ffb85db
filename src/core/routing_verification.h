#pragma once
// After a configuration change, the check that the running core really routes as the configuration
// says: its mode, its number of rules and the application's own DOMAIN and DOMAIN-WILDCARD rules at
// the head of the list, read back from the controller.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/mihomo_api.h"
#include "util/result.h"

namespace brimvale::core {

inline constexpr auto kRoutingReadLimit = std::chrono::seconds(3);

inline constexpr std::string_view kRoutingConfigInvalidText = "路由验收配置格式无效";
inline constexpr std::string_view kRoutingReadTimeoutText = "路由核对超时，请刷新状态后重试";
inline constexpr std::string_view kRoutingReadFailedText = "路由核心状态读取失败，请检查核心后刷新状态";
inline constexpr std::string_view kRoutingMismatchText = "路由规则与核心实际状态不一致，请重新应用或关闭路由";

struct ExpectedRule {
  std::string rule_type;  // the written type without "-", lower case: "domain", "domainwildcard"
  std::string payload;
  std::string target;
  bool operator==(const ExpectedRule&) const = default;
};

struct ExpectedRouting {
  std::string mode;  // the configuration's "mode" when it is a string, else "rule"
  std::size_t rule_count = 0;
  std::vector<ExpectedRule> leading_rules;
  bool operator==(const ExpectedRouting&) const = default;
};

// What the configuration text promises; a text that is not YAML is a `Config` error.
[[nodiscard]] Result<ExpectedRouting> parse_expected_routing(std::string_view text);

// GET configs and GET rules at the same time; the first failure ends both.
[[nodiscard]] asio::awaitable<Result<std::pair<CoreJson, CoreJson>>> get_core_configs(const ControllerClient& client);

// The mode byte for byte, the rule count, and each leading rule (type compared in lower case) against
// the core's answers; any difference is a `Conflict`.
[[nodiscard]] Result<void> verify_core_rules_match(const ExpectedRouting& expected, const CoreJson& configs,
                                                   const CoreJson& rules);

// The whole check; with `verify` off it passes without a request. Both reads share `limit`.
[[nodiscard]] asio::awaitable<Result<void>> verify_core_routing(const ControllerClient& client, bool verify,
                                                               std::string config_text,
                                                               std::chrono::steady_clock::duration limit = kRoutingReadLimit);

}  // namespace brimvale::core
