#pragma once
// Downloading one subscription: the URL check, the request variants tried when a server refuses one,
// the single retry, the time budget, the size cap and the checks of what came back; and the pure
// readers of a subscription server's answer (content, usage header, Retry-After, metadata) with the
// classification of transport failures into the texts the user reads.
//
// The subscription URL carries the user's token: no error, task message or log line made here holds
// it (every failure is one of the fixed texts below).

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/subscription_task.h"
#include "records/subscription.h"
#include "util/http_client.h"
#include "util/result.h"

namespace brimvale::profiles {

// The body's cap, inclusive.
inline constexpr std::uint64_t kSubscriptionBodyLimit = 4 * 1024 * 1024;
// The task hears of the byte count once per this many bytes of body.
inline constexpr std::uint64_t kSubscriptionProgressStep = 65536;
inline constexpr std::string_view kDefaultSubscriptionUserAgent = "clash.meta";
inline constexpr std::string_view kFallbackSubscriptionUserAgent = "ClashforWindows/0.20.39";

inline constexpr std::string_view kSubscriptionAccept =
    "application/yaml, text/yaml, text/plain, application/octet-stream;q=0.9, */*;q=0.5";
inline constexpr std::string_view kSubscriptionAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.6";

inline constexpr std::string_view kRemoteNeedsHttpsText = "远程订阅必须使用 HTTPS；HTTP 仅允许本机地址";
inline constexpr std::string_view kUnsupportedSchemeText = "订阅地址只支持 HTTPS，或本机 HTTP";
inline constexpr std::string_view kBudgetSpentText = "订阅请求超时（兼容重试总计不超过 60 秒）";
inline constexpr std::string_view kBodyStalledText = "订阅正文读取超时";
inline constexpr std::string_view kRequestUnbuildableText = "订阅请求参数无效";
inline constexpr std::string_view kNoFirstContentText = "订阅服务未返回首次添加所需内容";
inline constexpr std::string_view kBodyTooLargeText = "订阅内容超过 4 MiB 限制";
inline constexpr std::string_view kBodyEmptyText = "订阅内容为空";
inline constexpr std::string_view kBodyNotUtf8Text = "订阅内容不是 UTF-8 文本";
inline constexpr std::string_view kWebPageText = "订阅服务返回了网页而非配置";
inline constexpr std::string_view kNotYamlMappingText = "订阅格式不是有效的 Clash / Mihomo YAML";

// Largest figures of the usage header kept; above them a value counts as absent.
inline constexpr std::uint64_t kMaxUsageBytes = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kMaxUsageExpiry = 253'402'300'799;       // 9999-12-31T23:59:59Z
inline constexpr std::size_t kMaxUsageHeaderBytes = 4096;

// The kinds of transport failure, in the order the retry rule compares them.
enum class SubscriptionErrorKind : std::uint8_t { Timeout, Dns, Certificate, TlsHandshake, Connect, Interrupted, Other };

// What a download is given by its route.
struct SubscriptionFetchContext {
  SubscriptionTaskRef task = nullptr;  // none: no progress reports, no cancellation
  std::shared_ptr<const http::HttpClient> client;
  // Everything the download does, counted from its start.
  std::chrono::milliseconds total_budget{60000};
  // The longest silence between two pieces of the body.
  std::chrono::milliseconds read_idle_timeout{15000};
  // The pause before the retry of a failed connection or body.
  std::chrono::milliseconds transport_retry_delay{200};
};

struct FetchedSubscription {
  std::optional<std::string> text;  // none when the server answered "not modified"
  SubscriptionMetadata metadata;
  bool not_modified = false;
};

// A URL the download may request.
struct SubscriptionUrl {
  std::string url;     // as the URL parser writes it back
  std::string scheme;  // "https" or "http"
  std::string host;    // lower case; an IPv6 address in brackets
  bool loopback = false;
};

// "localhost", "127.0.0.1" and "::1" (bracketed or not), in any case.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// https to any host, http only to the loopback hosts. InvalidInput with the parser's message when
// the text is no URL, kRemoteNeedsHttpsText for http elsewhere or without a host,
// kUnsupportedSchemeText for another scheme.
[[nodiscard]] Result<SubscriptionUrl> validate_subscription_url(std::string_view text);

// One request variant of a download.
struct FetchAttempt {
  std::string user_agent;
  bool conditional = false;      // sends the stored validators
  bool explicit_accept = false;  // sends Accept, Accept-Language and Cache-Control
};

// The variants in the order they are tried after a 403: the profile's agent with the validators,
// then with explicit Accept headers, then the two fallback agents unless equal to the profile's.
[[nodiscard]] std::vector<FetchAttempt> subscription_fetch_attempts(std::string_view user_agent);

// The request of one attempt; Subscription kRequestUnbuildableText when a header value holds a
// control character.
[[nodiscard]] Result<http::Request> build_subscription_request(const SubscriptionUrl& url, const FetchAttempt& attempt,
                                                               const std::optional<std::string>& etag,
                                                               const std::optional<std::string>& last_modified);

// ---- The checks of an answer ----

// A body that can be a mihomo configuration: a YAML mapping and no HTML page. Subscription
// kWebPageText or kNotYamlMappingText otherwise.
[[nodiscard]] Result<void> check_subscription_content(std::string_view body);
// The `subscription-userinfo` header's figures; none when the header is missing, repeated,
// unreadable, too long, or holds no usable figure.
[[nodiscard]] std::optional<SubscriptionUsage> parse_subscription_userinfo(const http::Headers& headers);
// How long a server asks to wait: seconds or an RFC 2822 date (at least 200 ms), 500 ms when the
// header is missing or unusable.
[[nodiscard]] std::chrono::milliseconds retry_after_delay(
    const http::Headers& headers, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The wait a server asks for in whole seconds, as large as it wrote it (a date in the past is 0);
// none when the header is missing or unusable.
[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(
    const http::Headers& headers, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Whether a wait of `delay` ends before `deadline`, for any delay a server can ask for.
[[nodiscard]] bool fits_in_budget(std::chrono::milliseconds delay, std::chrono::steady_clock::time_point deadline);
// The first value of the header when it is visible ASCII (tabs allowed); untrimmed.
[[nodiscard]] std::optional<std::string> readable_header(const http::Headers& headers, std::string_view name);
// An RFC 2822 date ("Tue, 15 Dec 2026 13:00:00 GMT", "15 Dec 2026 13:00 +0800").
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_rfc2822_date(std::string_view text);

// ---- Transport failures ----

[[nodiscard]] SubscriptionErrorKind classify_subscription_error(const http::Error& error);
[[nodiscard]] std::string_view subscription_error_kind_text(SubscriptionErrorKind kind);
// The Subscription error with the text of the failure's kind.
[[nodiscard]] AppError subscription_fetch_error_message(const http::Error& error);

// ---- The download ----

// What one send ended with.
struct SubscriptionSend {
  enum class Kind : std::uint8_t { Response, TransportError, TimedOut, Cancelled };
  Kind kind = Kind::Response;
  http::Response response = {};
  http::Error error = {};
  bool head_received = false;  // the failure came while the body was read
};

// Sends the request through the client, raced against `limit` and the task's cancellation; either
// ends the transfer.
[[nodiscard]] asio::awaitable<SubscriptionSend> send_subscription_request(const http::HttpClient& client,
                                                                          http::Request request,
                                                                          std::chrono::steady_clock::duration limit,
                                                                          SubscriptionTaskRef task);

// The checks of a complete 2xx body: empty, UTF-8, content, then the metadata headers.
[[nodiscard]] Result<FetchedSubscription> read_subscription_body(const http::Response& response,
                                                                 const SubscriptionTaskRef& task);

// The pause before a retry: the task shows retrying; a cancel request before or during it fails with
// subscription_task_cancelled_error().
[[nodiscard]] asio::awaitable<Result<void>> wait_before_subscription_retry(std::chrono::milliseconds delay,
                                                                           SubscriptionTaskRef task);

// The retry gate: one retry per download, and only when `delay` ends before the deadline; true
// after waiting the delay.
[[nodiscard]] asio::awaitable<Result<bool>> take_subscription_retry(std::chrono::milliseconds delay,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    bool& retry_available, SubscriptionTaskRef task);

// The whole download of `url` with the profile's user agent and, on refresh, the stored validators.
[[nodiscard]] asio::awaitable<Result<FetchedSubscription>> fetch_subscription(
    std::string url, std::string user_agent, std::optional<std::string> etag, std::optional<std::string> last_modified,
    const SubscriptionFetchContext& context);

}  // namespace brimvale::profiles
