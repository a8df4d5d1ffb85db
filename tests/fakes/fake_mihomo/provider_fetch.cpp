/*
 * Downloads a provider's body with a single GET over a new loopback connection and writes such
 * bodies to disk. The URL is taken apart first and its host checked, so a refused address costs no
 * socket. The request asks the server to close the connection, which lets the reader collect
 * everything up to end of stream and interpret status, headers and body afterwards. Redirects are
 * not followed: a status outside 200 to 299 is an error.
 */
#include "provider_fetch.h"

#include "net.h"
#include "support.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fake_mihomo {
namespace {

constexpr int kFetchTimeoutSeconds = 20;  // the core's limit for a provider's fetch

// `port` stays 80 unless the URL names one.
struct HttpUrl {
  std::string host;
  int port = 80;
  std::string target;  // path and query
};

// With "localhost:8080?x=1#top" after the scheme, the authority ends at the question mark, giving
// host "localhost", port 8080 and target "/?x=1".
std::optional<HttpUrl> parse_http_url(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (lower_ascii(url.substr(0, scheme.size())) != scheme) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  HttpUrl parsed;
  parsed.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // A fragment is not sent to a server. Removing it can leave the target empty, which is why the
  // next line tests for that before looking at the first character.
  if (const auto hash = parsed.target.find('#'); hash != std::string::npos) parsed.target.erase(hash);
  if (parsed.target.empty() || parsed.target.front() != '/') parsed.target = "/" + parsed.target;
  // User information goes before the port is looked for, as it may contain a colon of its own.
  // Searching from the right removes all of it even when it contains another "@".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port_text;
  // A bracketed IPv6 host has colons inside, so its port is looked for after the closing bracket.
  // Such a host parses here and is refused later by is_loopback_host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    parsed.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const auto colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), parsed.port);
    // Comparing `end` refuses trailing characters, so "80x" is an error and not port 80. A bare
    // colon leaves port_text empty and keeps the default.
    if (error != std::errc() || end != port_text.data() + port_text.size() || parsed.port <= 0 || parsed.port > 65535)
      return std::nullopt;
  }
  return parsed;
}

// 127.0.0.0/8 and localhost; the fake dials IPv4 loopback alone.
bool is_loopback_host(const std::string& host) {
  if (lower_ascii(host) == "localhost") return true;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Short forms are refused: "127.1" passes the checks on its parts but has two of them.
  return parts == 4;
}

// Joins the chunks of a body and stops at the zero-sized one, so trailers are ignored. Sizes are
// hexadecimal: "1a" announces 26 bytes. Parsing a size ends at the first other character, which
// skips chunk extensions.
std::string decode_chunked(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    std::size_t size = 0;
    std::from_chars(body.data() + at, body.data() + line_end, size, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    // Steps over the size line's end, the data and the line end after the data. For a first chunk
    // "4" holding "abcd", line_end is 1 and the next size line starts at 1 + 2 + 4 + 2 = 9.
    at = line_end + 2 + size + 2;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> fetch_provider_body(const std::string& url) {
  const auto parsed = parse_http_url(url);
  if (!parsed) return std::unexpected(fmt::format("Get \"{}\": the fake core fetches plain http only", url));
  if (!is_loopback_host(parsed->host))
    return std::unexpected(fmt::format("Get \"{}\": dial tcp {}:{}: the fake core reaches loopback only", url, parsed->host, parsed->port));
  auto fd = connect_tcp("127.0.0.1", parsed->port);
  if (!fd) return std::unexpected(fmt::format("Get \"{}\": {}", url, fd.error()));
  // The limit applies to each single send or recv, not to the whole download. A recv that runs out
  // of time returns a negative count and so counts as a failure below.
  timeval limit{kFetchTimeoutSeconds, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: clash.meta\r\nConnection: close\r\n\r\n",
                                          parsed->target, parsed->host, parsed->port);
  std::string response;
  bool failed = !write_all(*fd, request);
  while (!failed) {
    char chunk[8192];
    const ssize_t got = ::recv(*fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    // Zero is the server closing the connection, the normal end of the response; a negative count
    // also set `failed`.
    if (got <= 0) break;
    response.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(*fd);
  const auto head_end = response.find("\r\n\r\n");
  if (failed || head_end == std::string::npos) return std::unexpected(fmt::format("Get \"{}\": EOF", url));
  const std::string head = response.substr(0, head_end);
  std::string body = response.substr(head_end + 4);
  // Stays 0 when the first line has no number after its first space, and is then refused as a
  // status.
  int status = 0;
  if (const auto space = head.find(' '); space != std::string::npos)
    std::from_chars(head.data() + space + 1, head.data() + head.size(), status);
  if (status < 200 || status >= 300) return std::unexpected(fmt::format("unexpected status code: {}", status));
  const std::string lower_head = lower_ascii(head);
  // Chunked encoding is looked at first, since a Content-Length does not describe the body's size
  // when both are present.
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) {
    body = decode_chunked(body);
  } else if (const auto length = lower_head.find("content-length:"); length != std::string::npos) {
    std::size_t size = 0;
    const auto digits = lower_head.find_first_of("0123456789", length);
    if (digits != std::string::npos) std::from_chars(lower_head.data() + digits, lower_head.data() + lower_head.size(), size);
    // Drops bytes beyond the declared length.
    if (size < body.size()) body.resize(size);
  }
  return body;
}

std::expected<void, std::string> save_provider_body(const std::string& path, const std::string& body) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) return std::unexpected(fmt::format("mkdir {}: {}", std::filesystem::path(path).parent_path().string(), error.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("open {}: permission denied", path));
  out << body;
  // The stream buffers what is written, so a full disk may show up only at the flush; left to the
  // destructor, that error would be lost.
  if (!out.flush()) return std::unexpected(fmt::format("write {}: input/output error", path));
  return {};
}

}  // namespace fake_mihomo
