#pragma once
// Whether the live system proxy points at the application in the exact form it writes, and which
// proxy an HTTP client following those settings would use; and the proxy rule of clients that send
// through the local port but must reach loopback directly. Nothing here changes a setting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/internet_settings.h"
#include "records/system_proxy_status.h"
#include "util/result.h"

namespace brimvale::proxy {

inline constexpr std::string_view kNotOurFormatDetail =
    "系统代理未使用 Brimvale 的兼容格式，或已由其他程序接管。此检查不会更改设置。";
inline constexpr std::string_view kFormatPassedDetail =
    "Windows 代理地址通过 HTTP/HTTPS 格式校验。目标应用仍可能受环境变量或内部代理设置影响；WebSocket 和长连接需实际验证。";
inline constexpr std::string_view kFormatFailedDetail = "Windows 代理地址未通过 HTTP/HTTPS 格式校验；此检查不会修改系统设置。";

// The two addresses the check resolves: the site's root over http and its responses endpoint over https.
struct CompatibilityTargets {
  std::string host = "chatgpt.com";
  [[nodiscard]] std::string http_url() const { return "http://" + host + "/"; }
  [[nodiscard]] std::string https_url() const { return "https://" + host + "/backend-api/codex/responses"; }
};

// A proxy as a client names it: scheme, host (as a URL writes it, an IPv6 address in brackets) and port.
struct ProxyAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  [[nodiscard]] std::string text() const;  // "{scheme}://{host}:{port}"
  bool operator==(const ProxyAddress&) const = default;
};

// Reads a proxy text as HTTP clients do: a text without "://" is an http URL; the schemes are http,
// https, socks4, socks4a, socks5 and socks5h; a missing port is the scheme's default where it has one.
// None for a text that does not parse as such a URL or has no known port.
[[nodiscard]] std::optional<ProxyAddress> parse_proxy_text(std::string_view text);

// Which proxy a client uses for a URL: one for http URLs, one for https URLs, none for anything else.
class ProxyMatcher {
 public:
  ProxyMatcher(std::optional<std::string> http_proxy, std::optional<std::string> https_proxy)
      : http_(std::move(http_proxy)), https_(std::move(https_proxy)) {}

  [[nodiscard]] std::optional<ProxyAddress> proxy_for(std::string_view url) const;

 private:
  std::optional<std::string> http_;
  std::optional<std::string> https_;
};

// The proxy `matcher` uses for `url` as "{scheme}://{host}:{port}"; none when the URL does not parse
// or the matcher gives no usable proxy.
[[nodiscard]] std::optional<std::string> resolve_proxy_for_url(const ProxyMatcher& matcher, std::string_view url);

// The compatibility verdict for the live settings and `port` (the stored mixed port). Fails only when
// the live settings cannot be read.
[[nodiscard]] Result<SystemProxyCompatibility> check_system_proxy_compatibility(
    platform::InternetSettings& internet, std::uint16_t port, const CompatibilityTargets& targets = {});

// A per-request proxy rule: loopback targets ("localhost", "127.0.0.1", "[::1]") go directly,
// everything else (a target without a host too) through the proxy.
class LoopbackBypassProxyRule {
 public:
  // A proxy text without a scheme is taken as http.
  explicit LoopbackBypassProxyRule(std::string_view proxy_url);

  [[nodiscard]] std::optional<std::string> proxy_for(std::string_view target_url) const;

 private:
  std::string proxy_url_;
};

[[nodiscard]] LoopbackBypassProxyRule loopback_bypass_proxy_rule(std::string_view proxy_url);

}  // namespace brimvale::proxy
