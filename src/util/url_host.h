#pragma once
// The host of a URL, read by the rules web browsers use (the WHATWG URL standard), for showing where a
// URL points without showing the rest of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

// The host as a browser serialises it: a domain in lower case (a non-ASCII one in its punycode form),
// an IPv4 address in dotted decimal, an IPv6 address in brackets in its shortest form. Never the
// scheme, user name, password, port, path, query or fragment. None when the URL does not parse
// (no base URL is assumed) or has no host.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

// The scheme (in lower case), the host as url_host gives it and the port written in the URL (none
// when the URL names no port), read by the same rules; none when the URL does not parse or has no host.
struct UrlEndpoint {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const UrlEndpoint&) const = default;
};
[[nodiscard]] std::optional<UrlEndpoint> url_endpoint(std::string_view url);

// What the checks of a URL look at, read by the same rules. `port` is none when the URL names none or
// names its scheme's default (which a browser drops); `path` is the path as written, without query
// and fragment (empty when there is none); `address_host` tells an IPv4 or IPv6 address from a name.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool address_host = false;
  bool has_credentials = false;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};
[[nodiscard]] std::optional<UrlParts> url_parts(std::string_view url);

}  // namespace brimvale
