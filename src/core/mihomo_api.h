#pragma once
// The client of the core's REST controller: how it is built from the settings, how every request is
// addressed, authenticated, sent and judged, and the requests the application makes of the core.
//
// The controller listens on loopback only, and its client goes there directly: no proxy of the
// settings, the system or the environment ever sees its requests (and so never the secret). Every name
// in a path (a group, a node, a connection id) is one fully encoded segment, so no name from a
// subscription can address another endpoint. Every failure is a `Runtime` error. Nothing here is
// logged and nothing is locked; a client is built per operation and may be shared by its requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "records/settings.h"
#include "util/http_client.h"
#include "util/result.h"

namespace brimvale {
class TaskRuntime;
}

namespace brimvale::core {

// A JSON answer of the core, keys in the order the core sent them.
using CoreJson = nlohmann::ordered_json;

// The public HTTPS generate_204 address that the delay tests use when the page names no target.
inline constexpr std::string_view kDefaultDelayTestUrl = "https://www.gstatic.com/generate_204";

inline constexpr auto kControllerRequestTimeout = std::chrono::seconds(10);
inline constexpr auto kControllerPollInterval = std::chrono::milliseconds(150);

inline constexpr std::string_view kInvalidControllerUrlText = "无效 Mihomo API URL";
inline constexpr std::string_view kControllerStartTimeoutText = "Mihomo API 启动超时";
inline constexpr std::string_view kGroupReadTimeoutText = "策略组读取超时，请刷新核对";

class ControllerClient {
 public:
  // `base_url` ends with "/"; `http` goes directly to loopback.
  ControllerClient(std::string base_url, std::string secret, std::shared_ptr<const http::HttpClient> http)
      : base_url_(std::move(base_url)), secret_(std::move(secret)), http_(std::move(http)) {}

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& secret() const { return secret_; }
  [[nodiscard]] const http::HttpClient& http() const { return *http_; }

 private:
  std::string base_url_;
  std::string secret_;
  std::shared_ptr<const http::HttpClient> http_;
};

// The client of "http://127.0.0.1:{port}/", sending `secret` as its bearer token; `timeout` bounds
// every whole request. The selection flag also turns off redirects and any resend of a request.
// The runtime must outlive the client.
[[nodiscard]] Result<ControllerClient> new_controller_client(TaskRuntime& runtime, std::uint16_t port,
                                                             std::string secret, std::chrono::nanoseconds timeout,
                                                             bool selection);
// 10 s, flag off: configuration changes, user rules, commits of the AI policy.
[[nodiscard]] Result<ControllerClient> controller_client_for_settings(TaskRuntime& runtime, const AppSettings& settings);
// 10 s, flag off: node details, the stability monitor, node test runs.
[[nodiscard]] Result<ControllerClient> controller_client_from_state(TaskRuntime& runtime, const AppSettings& settings);
// 10 s, flag on: selecting or clearing a group's node, sent at most once.
[[nodiscard]] Result<ControllerClient> controller_client_for_selection(TaskRuntime& runtime, const AppSettings& settings);
// The caller's time-out, flag off.
[[nodiscard]] Result<ControllerClient> controller_client_with_timeout(TaskRuntime& runtime, const AppSettings& settings,
                                                                      std::chrono::nanoseconds timeout);

// The base URL with each segment appended as one encoded path segment (http::encode_path_segment):
// a name holding "/", "?", "#", "%", spaces, non-ASCII characters, or that is "." or "..", stays one
// segment and addresses nothing else.
[[nodiscard]] Result<std::string> controller_url(const ControllerClient& client,
                                                 std::initializer_list<std::string_view> segments);

// `url` with the query pairs appended in order, form-encoded.
[[nodiscard]] std::string with_query(std::string url, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// GET `url`; the body of an answer with a 2xx status, as it came.
[[nodiscard]] asio::awaitable<Result<std::string>> send_controller_get_text(const ControllerClient& client,
                                                                           std::string url);
// GET `url`; the answer must have a 2xx status and a body of one JSON document.
[[nodiscard]] asio::awaitable<Result<CoreJson>> send_controller_get(const ControllerClient& client, std::string url);
// GET of one path word: "version", "configs", "rules", "proxies", "connections".
[[nodiscard]] asio::awaitable<Result<CoreJson>> controller_get_json(const ControllerClient& client, std::string_view word);
// The same, the answer read with the keys of every object in ascending byte order (a repeated key
// keeps its last value).
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> controller_get_sorted_json(const ControllerClient& client,
                                                                                        std::string_view word);
// One JSON document read that way; a failure reads as the other answers' decoding failures do.
[[nodiscard]] Result<nlohmann::ordered_json> decode_sorted_json(std::string_view body);

// Whether to keep an object's member, given the keys from the root down to its own (a level of an
// array holds an empty key): a large answer is read without building what the caller never looks at.
using JsonKeyFilter = std::function<bool(std::span<const std::string> path)>;
// One JSON document read keeping only the members `keep` accepts, and all below them that it accepts.
[[nodiscard]] Result<CoreJson> decode_json_keeping(std::string_view body, const JsonKeyFilter& keep);

// Polls "version" every 150 ms until the controller answers (its answer) or `limit` passes: then the
// display text of the last failed attempt, or kControllerStartTimeoutText when none failed or the
// deadline came while an attempt was still waiting for its answer. A zero limit sends nothing.
[[nodiscard]] asio::awaitable<Result<CoreJson>> wait_for_controller(const ControllerClient& client,
                                                                   std::chrono::steady_clock::duration limit);

// GET proxies/{group} within `limit`, else kGroupReadTimeoutText.
[[nodiscard]] asio::awaitable<Result<CoreJson>> get_proxy_group(const ControllerClient& client, std::string group,
                                                               std::chrono::steady_clock::duration limit);

// PUT proxies/{group} with {"name": node}.
[[nodiscard]] asio::awaitable<Result<void>> select_group_proxy(const ControllerClient& client, std::string group,
                                                              std::string node);

// PUT configs?force=true with {"path":"","payload":text}: the running core replaces its whole
// configuration with the text carried in the request.
[[nodiscard]] asio::awaitable<Result<void>> reload_core_config(const ControllerClient& client, std::string text);

// PATCH configs with {"mode": "rule" | "global" | "direct"}.
[[nodiscard]] asio::awaitable<Result<void>> set_core_routing_mode(const ControllerClient& client, RoutingMode mode);

// DELETE connections/{id}.
[[nodiscard]] asio::awaitable<Result<void>> close_core_connection(const ControllerClient& client, std::string id);

// ---- delay tests and group operations, whose callers read the core's statuses themselves ----

// The stability monitor's delay probe.
struct ProbeDelayOutcome {
  enum class Kind : std::uint8_t { Delay, CoreRejected, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t delay_ms = 0;  // Delay only
  bool operator==(const ProbeDelayOutcome&) const = default;
};

// A node test run's delay test.
struct NodeDelayOutcome {
  enum class Kind : std::uint8_t { Delay, CoreTimeout, CoreUnavailable, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t delay_ms = 0;  // Delay only
  bool operator==(const NodeDelayOutcome&) const = default;
};

// Whether the core acknowledged a selection (false) or the application cannot know (true).
struct SelectionOutcome {
  bool unconfirmed = false;
  bool operator==(const SelectionOutcome&) const = default;
};

inline constexpr std::string_view kNodeRequestInvalidText = "节点请求无效，未发送";
// "核心拒绝节点操作（HTTP {status}）".
[[nodiscard]] std::string node_operation_refused_text(std::uint16_t status);

// GET proxies/{node}/delay?url=…&timeout=…[&expected=…] with `request_timeout` in place of the
// client's. Never fails: 503 and 504 are CoreRejected, a delay of 1..timeout is Delay, all else Failed.
[[nodiscard]] asio::awaitable<ProbeDelayOutcome> probe_node_delay(const ControllerClient& client, std::string node,
                                                                 std::string target_url, std::uint32_t timeout_ms,
                                                                 std::optional<std::string> expected_status,
                                                                 std::chrono::milliseconds request_timeout);

// GET proxies/{node}/delay?url=…&timeout=…&expected=…, given up on after the test's time-out plus one
// second (so the core's own limit answers first). Never fails: 504 CoreTimeout, 503 CoreUnavailable.
[[nodiscard]] asio::awaitable<NodeDelayOutcome> test_node_delay(const ControllerClient& client, std::string node,
                                                               std::string target_url, std::string expected_status,
                                                               std::uint32_t timeout_ms);

// PUT proxies/{group} with {"name": node}, or DELETE proxies/{group} without a node (clears a fixed
// choice). A refusal by the core (400, 401, 403, 404, 405) fails; a request never sent fails; any
// other answer or none is an unconfirmed success.
[[nodiscard]] asio::awaitable<Result<SelectionOutcome>> set_group_selection(const ControllerClient& client,
                                                                           std::string group,
                                                                           std::optional<std::string> node);

}  // namespace brimvale::core
