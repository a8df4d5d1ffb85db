#pragma once
// The host of a URL, read by the rules web browsers use (the WHATWG URL standard), for showing where a
// URL points without showing the rest of it.

#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

// The host as a browser serialises it: a domain in lower case (a non-ASCII one in its punycode form),
// an IPv4 address in dotted decimal, an IPv6 address in brackets in its shortest form. Never the
// scheme, user name, password, port, path, query or fragment. None when the URL does not parse
// (no base URL is assumed) or has no host.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

}  // namespace brimvale
