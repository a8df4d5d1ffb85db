/*
 * Tells whether the live proxy settings are the ones a takeover for a given port would leave, and
 * whether a client reading them would reach that port for both http and https targets. The live
 * ProxyServer value goes into a ProxyMatcher, which picks the entry by the target's scheme and
 * parses it into a ProxyAddress, whose text is compared with the expected proxy URL. The check
 * only reads the settings. Separately, LoopbackBypassProxyRule sends targets to one fixed proxy,
 * except those on loopback hosts.
 */
#include "proxy/system_proxy_check.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "proxy/system_proxy.h"
#include "util/url_host.h"

namespace brimvale::proxy {

namespace {

struct ProxyScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<ProxyScheme, 6> kProxySchemes = {{
    {"http", 80},
    {"https", 443},
    {"socks4", std::nullopt},
    {"socks4a", std::nullopt},
    {"socks5", std::nullopt},
    {"socks5h", std::nullopt},
}};

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "[::1]"};

std::string with_http_when_schemeless(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
  return "http://" + std::string(text);
}

}  // namespace

std::string ProxyAddress::text() const { return fmt::format("{}://{}:{}", scheme, host, port); }

std::optional<ProxyAddress> parse_proxy_text(std::string_view text) {
  auto endpoint = url_endpoint(with_http_when_schemeless(text));
  if (!endpoint) return std::nullopt;
  const auto scheme = std::ranges::find(kProxySchemes, endpoint->scheme, &ProxyScheme::name);
  if (scheme == kProxySchemes.end()) return std::nullopt;
  // A URL that writes its scheme's default port reads back without one.
  const auto port = endpoint->port ? endpoint->port : scheme->default_port;
  if (!port) return std::nullopt;
  return ProxyAddress{.scheme = std::move(endpoint->scheme), .host = std::move(endpoint->host), .port = *port};
}

std::optional<ProxyAddress> ProxyMatcher::proxy_for(std::string_view url) const {
  const auto endpoint = url_endpoint(url);
  if (!endpoint) return std::nullopt;
  const std::optional<std::string>* chosen = endpoint->scheme == "http"    ? &http_
                                             : endpoint->scheme == "https" ? &https_
                                                                           : nullptr;
  // No proxy for a target that is neither http nor https, nor when the entry is absent or empty.
  if (chosen == nullptr || !*chosen || (*chosen)->empty()) return std::nullopt;
  return parse_proxy_text(**chosen);
}

std::optional<std::string> resolve_proxy_for_url(const ProxyMatcher& matcher, std::string_view url) {
  const auto proxy = matcher.proxy_for(url);
  if (!proxy) return std::nullopt;
  return proxy->text();
}

Result<SystemProxyCompatibility> check_system_proxy_compatibility(platform::InternetSettings& internet,
                                                                  std::uint16_t port,
                                                                  const CompatibilityTargets& targets) {
  SystemProxyCompatibility result;
  result.expected_proxy = fmt::format("http://127.0.0.1:{}", port);
  const auto live = TRY(read_windows_proxy_settings(internet));
  // Derived from the live values, so the bypass list is merged rather than fixed; the comparison
  // below leaves it out.
  const auto ours = expected_windows_proxy_settings(live, port);
  result.system_configured = live.proxy_enable == ours.proxy_enable && live.proxy_server == ours.proxy_server &&
                             live.auto_config_url == ours.auto_config_url;

  // A disabled proxy resolves to none even if ProxyServer still holds an address.
  const bool enabled = live.proxy_enable == 1 && live.proxy_server;
  const std::optional<std::string> server = enabled ? live.proxy_server : std::nullopt;
  const ProxyMatcher matcher(server, server);
  result.resolved_http = resolve_proxy_for_url(matcher, targets.http_url());
  result.resolved_https = resolve_proxy_for_url(matcher, targets.https_url());

  // The resolved proxies are already filled in here, so a mismatch still reports them.
  if (!result.system_configured) {
    result.detail = kNotOurFormatDetail;
  } else if (result.resolved_http == result.expected_proxy && result.resolved_https == result.expected_proxy) {
    result.compatible = true;
    result.detail = kFormatPassedDetail;
  } else {
    result.detail = kFormatFailedDetail;
  }
  return result;
}

LoopbackBypassProxyRule::LoopbackBypassProxyRule(std::string_view proxy_url)
    : proxy_url_(with_http_when_schemeless(proxy_url)) {}

std::optional<std::string> LoopbackBypassProxyRule::proxy_for(std::string_view target_url) const {
  const auto host = url_host(target_url);
  if (host && std::ranges::find(kLoopbackHosts, *host) != kLoopbackHosts.end()) return std::nullopt;
  return proxy_url_;
}

LoopbackBypassProxyRule loopback_bypass_proxy_rule(std::string_view proxy_url) {
  return LoopbackBypassProxyRule(proxy_url);
}

}  // namespace brimvale::proxy
