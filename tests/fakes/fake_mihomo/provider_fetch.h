#pragma once
// The http providers' downloads. The core fetches each http provider when a configuration is applied
// and writes the body over the provider's cache file; the fake does the same, but reaches loopback
// addresses only: any other address fails without a connection being opened.

#include <expected>
#include <string>

namespace fake_mihomo {

// The body of a plain-HTTP GET of `url` (2xx only), or the error the core would log.
[[nodiscard]] std::expected<std::string, std::string> fetch_provider_body(const std::string& url);

// Writes `body` over `path`, creating its folders, as the core saves a fetched provider.
[[nodiscard]] std::expected<void, std::string> save_provider_body(const std::string& path, const std::string& body);

}  // namespace fake_mihomo
