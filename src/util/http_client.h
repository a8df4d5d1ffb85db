#pragma once
// The HTTP client every part of the application talks through: the core's controller, reachability
// probes, downloads. One small interface, so a test can put a double in its place, and one real
// implementation over libcurl.
//
// What every client of the real implementation keeps to:
// - the proxy is always set explicitly: a client either goes through the one proxy it was given or
//   goes directly; proxy variables of the environment (http_proxy, ALL_PROXY, NO_PROXY …) never apply,
//   so nothing a request carries (a bearer secret above all) reaches a proxy nobody chose;
// - the URL is sent as given (no ".." or "." folding), so a path built from encoded segments reaches
//   the server exactly as built;
// - redirects are followed only as far as the client's options allow, and only to http and https;
// - header names and values with line breaks or NUL are refused before anything is sent;
// - a transfer stops as soon as its caller stops waiting (a time limit around `send`, the task's
//   cancellation), instead of running on in the background;
// - nothing of a request or an answer is logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace brimvale {
class TaskRuntime;
}

namespace brimvale::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Every request goes through this proxy ("http://127.0.0.1:7890"); none: directly, always.
  std::optional<std::string> proxy = std::nullopt;
  // Hosts reached directly although a proxy is given ("localhost", "127.0.0.1", "::1"); matched as
  // curl's no-proxy list matches them.
  std::vector<std::string> direct_hosts = {};
  // Zero: the library's own connect limit and no limit on the whole request.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds request_timeout{0};
  // How many redirects are followed; 0 answers with the redirect itself.
  unsigned max_redirects = 0;
  // Every request on a connection of its own, so a request is never sent a second time on a new
  // connection after a reused one turned out to be closed.
  bool fresh_connections = false;
  // The certificates a server's chain must end in (a PEM file), in place of the system's; none: the
  // system's. Either way the chain and the host name are always verified.
  std::optional<std::string> ca_file = std::nullopt;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: a request for HOST:PORT connects there instead,
  // names and certificate checks unchanged (the release transfers of tests reach their server so).
  std::vector<std::string> connect_to = {};
  // Only https: a URL of any other scheme is refused before anything is sent.
  bool https_only = false;
  // Without `proxy`: the library's own proxy discovery from the environment instead of going
  // directly. Only for the one transfer whose users expect the system's proxy to apply.
  bool environment_proxy = false;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers = {};
  std::optional<std::string> body = std::nullopt;
  // Replaces the client's limit on the whole request.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // False: the answer ends with its head; the body is never read.
  bool read_body = true;
  // Only the request's own headers (and Host): the library's default "Accept: */*" is left out.
  bool only_own_headers = false;
  // Longest silence between two pieces of the body, counted from the head; none: no limit.
  std::optional<std::chrono::milliseconds> body_idle_timeout = std::nullopt;
  // Largest body taken, inclusive: a larger declared Content-Length ends the transfer with its head,
  // before any byte of the body is read; a body growing past it ends the transfer while it comes in.
  std::optional<std::uint64_t> body_limit = std::nullopt;
  // Called on the transfer's thread once the head of the final answer is complete (no interim 1xx);
  // false: the answer ends with its head and its body is not read.
  std::function<bool(const Response& head)> on_head = nullptr;
  // Called on the transfer's thread after each piece of the body, with the bytes received so far.
  std::function<void(std::uint64_t bytes)> on_body_progress = nullptr;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers = {};  // of the last answer, names as sent
  std::string body = {};
  // When the head of the last answer was complete.
  std::chrono::steady_clock::time_point head_received{};

  // The first header of that name (case-insensitive), or nothing.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Error {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // nothing was sent: a URL, header or method the client refuses
    Timeout,         // a time limit of the client or the request passed
    Connect,         // no connection to the server or the proxy
    Resolve,         // the name of the server or the proxy did not resolve
    Tls,             // the TLS handshake failed
    Certificate,     // the server's certificate was not accepted
    Proxy,           // the proxy refused the tunnel
    Transfer,        // the connection broke or the answer was malformed
    Cancelled,       // the caller stopped waiting
    Stalled,         // the body stopped coming for longer than the request's idle limit
    TooLarge,        // the body is larger than the request's limit
    Other,
  };

  Kind kind = Kind::Other;
  // The request's own text: what was tried, naming the URL.
  std::string text;
  // The causes, outermost first, without `text`.
  std::vector<std::string> causes;

  [[nodiscard]] bool is_timeout() const { return kind == Kind::Timeout; }
  [[nodiscard]] bool is_connect() const { return kind == Kind::Connect; }
  // `text` followed by the causes, each after ": ".
  [[nodiscard]] std::string display() const;
};

using Outcome = std::expected<Response, Error>;

// How a failed libcurl transfer is classed, from its CURLcode (an int here, so this header needs no
// curl) and the library's detail text. Every transfer of ours reads its failures with this one table.
[[nodiscard]] Error::Kind classify_transfer_failure(int curl_code, std::string_view detail);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and waits for its answer. Safe to call from several tasks at once.
  [[nodiscard]] virtual asio::awaitable<Outcome> send(Request request) const = 0;
};

// The libcurl client; its transfers run on the runtime's blocking pool. The error is the library's
// text when the client cannot be set up. The runtime must outlive the client.
[[nodiscard]] std::expected<std::shared_ptr<const HttpClient>, std::string> make_http_client(TaskRuntime& runtime,
                                                                                          ClientOptions options);

// A header value as a request may carry it: no CR, LF or NUL.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// The application/x-www-form-urlencoded form of a text: ASCII letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX" (upper-case hexadecimal).
[[nodiscard]] std::string form_encode(std::string_view text);

// Every byte of a text but ASCII letters, digits, "-", "_" and "~" as "%XX" (upper-case hexadecimal):
// one path segment that no server reads as "/", "?", "#", "%", "." or "..". A text holding "%" has
// every byte encoded: a server that decodes a name a second time whenever its path arrived in the
// standard encoding (the mihomo core does) then sees a non-standard path and decodes it only once.
[[nodiscard]] std::string encode_path_segment(std::string_view segment);

}  // namespace brimvale::http
