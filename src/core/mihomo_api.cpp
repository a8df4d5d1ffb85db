/*
 * Talks to the core's controller over HTTP on loopback and turns its answers into results. A call
 * goes through the same stations: controller_url joins the encoded path, controller_request adds
 * the bearer, the client sends, and the status and body are judged. Plain reads go through
 * send_controller_get_text and plain changes through send_change, while delay tests and
 * set_group_selection send by themselves because they tell single statuses apart. The coroutines
 * take the client by reference, so it must outlive them.
 */
#include "core/mihomo_api.h"

#include <algorithm>

#include <fmt/format.h>

#include "records/command_error.h"
#include "util/task_runtime.h"

namespace brimvale::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

AppError http_failure(const http::Error& error) { return AppError::runtime(error.display()); }

AppError status_failure(std::uint16_t status) { return AppError::runtime(fmt::format("Mihomo API HTTP {}", status)); }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The common start of the requests below; callers add a body, a timeout or read_body to what it
// returns.
http::Request controller_request(const ControllerClient& client, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // The bearer goes out whatever the secret is, the empty one included.
  request.headers.emplace_back("Authorization", "Bearer " + client.secret());
  return request;
}

void attach_json(http::Request& request, const nlohmann::ordered_json& body) {
  request.headers.emplace_back("Content-Type", "application/json");
  // Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8 into
  // U+FFFD; the default handler would throw out of the calling coroutine.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Builds the tree of one JSON document with the members of every object in ascending byte order.
// A repeated key keeps its last value, as a std::map-backed nlohmann tree does; the members are
// sorted once per object rather than searched on every insertion.
class SortedTreeBuilder {
 public:
  using Json = nlohmann::ordered_json;

  // Moves the tree out, so it is good for one call, after the parse has ended without an
  // exception.
  nlohmann::ordered_json take_root() { return std::move(root_); }

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  bool string(Json::string_t& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return place(Json(Json::binary_t(std::move(value)))); }

  // Opens a level only; the object reaches its parent in end_object, once its members are known.
  // The size is not used, since a text parser cannot know it in advance.
  bool start_object(std::size_t) {
    frames_.push_back(Frame{.members = {}, .array = {}, .key = {}, .is_object = true});
    return true;
  }
  bool key(Json::string_t& value) {
    frames_.back().key = std::move(value);
    return true;
  }
  bool end_object() {
    // The frame is taken off the stack before place runs, because place treats the last frame as
    // the parent. Placing first would put the object into itself. end_array keeps the same order.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return place(sorted_object(std::move(frame.members)));
  }

  bool start_array(std::size_t) {
    frames_.push_back(Frame{.members = {}, .array = Json::array(), .key = {}, .is_object = false});
    return true;
  }
  bool end_array() {
    Json array = std::move(frames_.back().array);
    frames_.pop_back();
    return place(std::move(array));
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // Throwing carries the parser's message to the catch in decode_sorted_json. Returning false
    // would end the parse quietly, as the result of sax_parse is not looked at there.
    throw error;
  }

 private:
  using Member = std::pair<std::string, Json>;
  // One open object or array. An object uses `members` and `key`, an array uses `array`; is_object
  // says which.
  struct Frame {
    std::vector<Member> members;
    Json array;
    std::string key;
    bool is_object = false;
  };

  // The sort must be stable: equal keys stay in document order, so the last of a run is the last
  // one written. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3; b:1 is skipped because its successor
  // has the same key, which leaves {"a":2,"b":3}.
  static Json sorted_object(std::vector<Member> members) {
    std::ranges::stable_sort(members, std::less<>(), &Member::first);
    Json object = Json::object();
    // Works on the vector beneath the ordered object. Its emplace_back appends without looking for
    // an equal key, so the loop has to drop the duplicates itself.
    auto& sorted = object.get_ref<Json::object_t&>();
    sorted.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;  // a later value wins
      sorted.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    return object;
  }

  // Hands a finished value to the innermost open level, or makes it the root when none is open.
  // Returning true tells the parser to go on.
  bool place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& parent = frames_.back(); parent.is_object) {
      // The key was left by the key() event just before this value; moving it out is fine because
      // the next member brings its own.
      parent.members.emplace_back(std::move(parent.key), std::move(value));
    } else {
      parent.array.get_ref<Json::array_t&>().push_back(std::move(value));
    }
    return true;
  }

  // The open levels, innermost last; empty again once the root is complete.
  std::vector<Frame> frames_;
  Json root_;
};

AppError decoding_failure(const nlohmann::json::exception& error) {
  return AppError::runtime(fmt::format("error decoding response body: {}", error.what()));
}

// Parse exceptions stop here and become a failure. An empty body is a parse error too, so it fails
// rather than giving null.
template <typename JsonType = CoreJson>
Result<JsonType> decode_json(const std::string& body) {
  try {
    return JsonType::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return fail(decoding_failure(error));
  }
}

// The body of a 2xx answer to GET of one path word.
asio::awaitable<Result<std::string>> get_word_body(const ControllerClient& client, std::string_view word) {
  // An asio awaitable starts only when awaited, so the text behind `word` must live until then; a
  // literal does.
  auto url = controller_url(client, {word});
  if (!url) co_return fail(std::move(url).error());
  auto getting = send_controller_get_text(client, std::move(*url));
  co_return co_await std::move(getting);
}

// Sends a request whose answer is judged by its status only; the body is never read.
asio::awaitable<Result<void>> send_change(const ControllerClient& client, http::Request request) {
  request.read_body = false;
  auto sending = client.http().send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(http_failure(answer.error()));
  if (!is_success(answer->status)) co_return fail(status_failure(answer->status));
  co_return Result<void>{};
}

std::chrono::milliseconds as_ms(std::chrono::nanoseconds value) {
  return std::chrono::ceil<std::chrono::milliseconds>(value);
}

// A delay of 1..timeout from a 200 answer's body, else nothing.
std::optional<std::uint64_t> measured_delay(const std::string& body, std::uint32_t timeout_ms) {
  auto parsed = decode_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("delay");
  // Fractions are refused, even 12.0, and so is an integer too large for 64 bits, which the parser
  // stores as a float.
  if (found == parsed->end() || !found->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so this branch decides the usual case.
  // With a timeout of 5000, 1 and 5000 pass while 0 and 5001 give nothing. The signed branch
  // checks the lower bound before its cast, as a negative number would otherwise become a huge
  // one.
  if (found->is_number_unsigned()) {
    const auto delay = found->get<std::uint64_t>();
    if (delay >= 1 && delay <= timeout_ms) return delay;
    return std::nullopt;
  }
  const auto delay = found->get<std::int64_t>();
  if (delay >= 1 && static_cast<std::uint64_t>(delay) <= timeout_ms) return static_cast<std::uint64_t>(delay);
  return std::nullopt;
}

Result<std::string> delay_url(const ControllerClient& client, std::string_view node, std::string_view target_url,
                              std::uint32_t timeout_ms, const std::optional<std::string>& expected) {
  auto url = TRY(controller_url(client, {"proxies", node, "delay"}));
  // The query pairs hold views, so the digits need a string that lives until with_query has copied
  // them.
  const std::string timeout = std::to_string(timeout_ms);
  if (expected) return with_query(std::move(url), {{"url", target_url}, {"timeout", timeout}, {"expected", *expected}});
  return with_query(std::move(url), {{"url", target_url}, {"timeout", timeout}});
}

}  // namespace

Result<ControllerClient> new_controller_client(TaskRuntime& runtime, std::uint16_t port, std::string secret,
                                               std::chrono::nanoseconds timeout, bool selection) {
  http::ClientOptions options;
  options.proxy = std::nullopt;
  options.request_timeout = as_ms(timeout);
  // A selection client gets a redirect limit of 0 and asks for fresh connections; the others allow
  // 10 redirects.
  options.max_redirects = selection ? 0 : 10;
  options.fresh_connections = selection;
  auto http = make_http_client(runtime, std::move(options));
  if (!http) return fail(AppError::runtime(http.error()));
  // The closing slash is required: controller_url refuses a base without it.
  return ControllerClient(fmt::format("http://127.0.0.1:{}/", port), std::move(secret), std::move(*http));
}

// Port and secret are fixed when the client is made; after a change of either setting a new client
// is needed.
Result<ControllerClient> controller_client_for_settings(TaskRuntime& runtime, const AppSettings& settings) {
  return new_controller_client(runtime, settings.controller_port, settings.controller_secret, kControllerRequestTimeout,
                               false);
}

// Passes the same arguments as controller_client_for_settings, so the two clients behave alike.
Result<ControllerClient> controller_client_from_state(TaskRuntime& runtime, const AppSettings& settings) {
  return new_controller_client(runtime, settings.controller_port, settings.controller_secret, kControllerRequestTimeout,
                               false);
}

// Differs from the two above only in the selection flag, and so in redirects and connection reuse.
Result<ControllerClient> controller_client_for_selection(TaskRuntime& runtime, const AppSettings& settings) {
  return new_controller_client(runtime, settings.controller_port, settings.controller_secret, kControllerRequestTimeout,
                               true);
}

Result<ControllerClient> controller_client_with_timeout(TaskRuntime& runtime, const AppSettings& settings,
                                                        std::chrono::nanoseconds timeout) {
  return new_controller_client(runtime, settings.controller_port, settings.controller_secret, timeout, false);
}

Result<std::string> controller_url(const ControllerClient& client, std::initializer_list<std::string_view> segments) {
  std::string url = client.base_url();
  // Only a base that is a bare origin with its root path can take segments.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || url.find('/', scheme_end + 3) != url.size() - 1) {
    return fail(AppError::runtime(std::string(kInvalidControllerUrlText)));
  }
  // Each segment brings its own leading slash, so the root one is dropped first to avoid a double
  // slash.
  url.pop_back();
  for (std::string_view segment : segments) {
    url += '/';
    url += http::encode_path_segment(segment);
  }
  return url;
}

std::string with_query(std::string url, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // The first pair follows '?', later ones '&': a=1 and b=2 give "?a=1&b=2". `url` must not carry
  // a query yet. With no pairs it comes back unchanged.
  char separator = '?';
  for (const auto& [key, value] : pairs) {
    url += separator;
    url += http::form_encode(key);
    url += '=';
    url += http::form_encode(value);
    separator = '&';
  }
  return url;
}

asio::awaitable<Result<std::string>> send_controller_get_text(const ControllerClient& client, std::string url) {
  auto sending = client.http().send(controller_request(client, "GET", std::move(url)));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(http_failure(answer.error()));
  // Only the status survives in the failure; an error text in the body is dropped.
  if (!is_success(answer->status)) co_return fail(status_failure(answer->status));
  co_return std::move(answer->body);
}

asio::awaitable<Result<CoreJson>> send_controller_get(const ControllerClient& client, std::string url) {
  auto getting = send_controller_get_text(client, std::move(url));
  auto body = co_await std::move(getting);
  if (!body) co_return fail(std::move(body).error());
  co_return decode_json(*body);
}

Result<CoreJson> decode_json_keeping(std::string_view body, const JsonKeyFilter& keep) {
  // The keys from the root to the member being read; an array's level holds an empty key.
  std::vector<std::string> path;
  const CoreJson::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event, CoreJson& parsed) {
    // An object's level is filled by its member key, but an array has no key, so its level is
    // added here. In {"a":[{"b":1}]} the array starts at depth 1 and makes the path "a", ""; the
    // key "b" then comes at depth 3 and gives "a", "", "b".
    if (event == nlohmann::json::parse_event_t::array_start) {
      path.resize(static_cast<std::size_t>(depth));
      path.emplace_back();
    }
    if (event != nlohmann::json::parse_event_t::key) return true;
    // Cuts off what is left of deeper or earlier members and makes room for this key. A key's
    // depth is at least 1, so back() has an element.
    path.resize(static_cast<std::size_t>(depth));
    path.back() = parsed.get_ref<const std::string&>();
    // False leaves the member and its value out of the tree. The text is still parsed, so a syntax
    // error inside a dropped member fails the whole decode.
    return keep(path);
  };
  try {
    return CoreJson::parse(body, callback);
  } catch (const nlohmann::json::exception& error) {
    return fail(decoding_failure(error));
  }
}

asio::awaitable<Result<CoreJson>> controller_get_json(const ControllerClient& client, std::string_view word) {
  auto getting = get_word_body(client, word);
  auto body = co_await std::move(getting);
  if (!body) co_return fail(std::move(body).error());
  co_return decode_json(*body);
}

Result<nlohmann::ordered_json> decode_sorted_json(std::string_view body) {
  SortedTreeBuilder builder;
  try {
    // The returned bool can be ignored: the builder's value handlers return true, and a syntax
    // error throws.
    nlohmann::ordered_json::sax_parse(body, &builder);
  } catch (const nlohmann::json::exception& error) {
    return fail(decoding_failure(error));
  }
  return builder.take_root();
}

asio::awaitable<Result<nlohmann::ordered_json>> controller_get_sorted_json(const ControllerClient& client,
                                                                           std::string_view word) {
  auto getting = get_word_body(client, word);
  auto body = co_await std::move(getting);
  if (!body) co_return fail(std::move(body).error());
  co_return decode_sorted_json(*body);
}

asio::awaitable<Result<CoreJson>> wait_for_controller(const ControllerClient& client, SteadyClock::duration limit) {
  // One deadline covers all attempts and pauses. An attempt gets only what is left: with a limit
  // of 10 s, one that starts after 3 s may take 7 s.
  const auto deadline = SteadyClock::now() + limit;
  std::optional<std::string> last_failure;
  // Reads last_failure at the time of the call, so it reports the newest failure; the timeout text
  // stands in when no attempt has failed yet, as with a limit of zero.
  const auto give_up = [&last_failure] {
    return fail(AppError::runtime(last_failure.value_or(std::string(kControllerStartTimeoutText))));
  };
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) co_return give_up();
    auto attempt = with_timeout(controller_get_json(client, "version"), deadline - now);
    auto answered = co_await std::move(attempt);
    // An attempt still running at the deadline reached a controller that did not answer in time: that
    // is the newest news, and an earlier refusal (the controller was not listening yet) is stale.
    if (!answered) co_return fail(AppError::runtime(std::string(kControllerStartTimeoutText)));
    // The outer level says whether the attempt ended in time, the inner one whether it succeeded.
    // A refused connection, a status outside 2xx and an undecodable body all count as failures and
    // are tried again.
    if (*answered) co_return std::move(**answered);
    last_failure = error_display_text(answered->error());
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) co_return give_up();
    // The pause is cut to the time left, so the wait does not sleep past its deadline.
    auto pause = sleep_for(std::min<SteadyClock::duration>(kControllerPollInterval, left));
    const bool slept = co_await std::move(pause);
    // A pause that returns false ends the wait instead of polling on.
    if (!slept) co_return give_up();
  }
}

asio::awaitable<Result<CoreJson>> get_proxy_group(const ControllerClient& client, std::string group,
                                                  SteadyClock::duration limit) {
  auto url = controller_url(client, {"proxies", group});
  if (!url) co_return fail(std::move(url).error());
  auto reading = with_timeout(send_controller_get(client, std::move(*url)), limit);
  auto read = co_await std::move(reading);
  // Nothing in the outer level means the limit ran out. A failure of the read itself is passed on
  // below with its own text.
  if (!read) co_return fail(AppError::runtime(std::string(kGroupReadTimeoutText)));
  co_return std::move(*read);
}

asio::awaitable<Result<void>> select_group_proxy(const ControllerClient& client, std::string group, std::string node) {
  auto url = controller_url(client, {"proxies", group});
  if (!url) co_return fail(std::move(url).error());
  http::Request request = controller_request(client, "PUT", std::move(*url));
  nlohmann::ordered_json body;
  body["name"] = std::move(node);
  attach_json(request, body);
  auto sending = send_change(client, std::move(request));
  co_return co_await std::move(sending);
}

// The configuration travels as text in the `payload` member. attach_json replaces invalid UTF-8 in
// it without an error, so a text that must arrive byte for byte has to be valid UTF-8.
asio::awaitable<Result<void>> reload_core_config(const ControllerClient& client, std::string text) {
  auto url = controller_url(client, {"configs"});
  if (!url) co_return fail(std::move(url).error());
  http::Request request = controller_request(client, "PUT", with_query(std::move(*url), {{"force", "true"}}));
  nlohmann::ordered_json body;
  body["path"] = "";
  body["payload"] = std::move(text);
  attach_json(request, body);
  auto sending = send_change(client, std::move(request));
  co_return co_await std::move(sending);
}

asio::awaitable<Result<void>> set_core_routing_mode(const ControllerClient& client, RoutingMode mode) {
  auto url = controller_url(client, {"configs"});
  if (!url) co_return fail(std::move(url).error());
  http::Request request = controller_request(client, "PATCH", std::move(*url));
  // The PATCH body names the mode alone; no other setting is sent along.
  nlohmann::ordered_json body;
  body["mode"] = std::string(json::word_of(mode));
  attach_json(request, body);
  auto sending = send_change(client, std::move(request));
  co_return co_await std::move(sending);
}

asio::awaitable<Result<void>> close_core_connection(const ControllerClient& client, std::string id) {
  auto url = controller_url(client, {"connections", id});
  if (!url) co_return fail(std::move(url).error());
  auto sending = send_change(client, controller_request(client, "DELETE", std::move(*url)));
  co_return co_await std::move(sending);
}

std::string node_operation_refused_text(std::uint16_t status) {
  return fmt::format("核心拒绝节点操作（HTTP {}）", status);
}

// Two limits apply: timeout_ms goes to the core in the query and caps the delay accepted from it,
// while request_timeout bounds the HTTP exchange. A bad URL, a failed send, an unlisted status or
// an unusable delay all give the default outcome, so callers cannot tell these apart.
asio::awaitable<ProbeDelayOutcome> probe_node_delay(const ControllerClient& client, std::string node,
                                                    std::string target_url, std::uint32_t timeout_ms,
                                                    std::optional<std::string> expected_status,
                                                    std::chrono::milliseconds request_timeout) {
  using Kind = ProbeDelayOutcome::Kind;
  auto url = delay_url(client, node, target_url, timeout_ms, expected_status);
  if (!url) co_return ProbeDelayOutcome{};
  http::Request request = controller_request(client, "GET", std::move(*url));
  request.timeout = request_timeout;
  auto sending = client.http().send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return ProbeDelayOutcome{};
  // Both statuses become one outcome here; test_node_delay keeps them separate.
  if (answer->status == 503 || answer->status == 504) co_return ProbeDelayOutcome{Kind::CoreRejected};
  if (answer->status != 200) co_return ProbeDelayOutcome{};
  if (auto delay = measured_delay(answer->body, timeout_ms)) co_return ProbeDelayOutcome{Kind::Delay, *delay};
  co_return ProbeDelayOutcome{};
}

asio::awaitable<NodeDelayOutcome> test_node_delay(const ControllerClient& client, std::string node,
                                                  std::string target_url, std::string expected_status,
                                                  std::uint32_t timeout_ms) {
  using Kind = NodeDelayOutcome::Kind;
  // The string becomes a filled optional, so `expected` is part of the query here even when it is
  // empty.
  auto url = delay_url(client, node, target_url, timeout_ms, std::move(expected_status));
  if (!url) co_return NodeDelayOutcome{};
  http::Request request = controller_request(client, "GET", std::move(*url));
  // One second more than the core was given, so its own 504 can still arrive: 5000 gives 6000 ms.
  // The value is widened before the addition, as 32 bits would wrap near the top of the range.
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms) + 1000);
  auto sending = client.http().send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return NodeDelayOutcome{};
  if (answer->status == 504) co_return NodeDelayOutcome{Kind::CoreTimeout};
  if (answer->status == 503) co_return NodeDelayOutcome{Kind::CoreUnavailable};
  if (answer->status != 200) co_return NodeDelayOutcome{};
  if (auto delay = measured_delay(answer->body, timeout_ms)) co_return NodeDelayOutcome{Kind::Delay, *delay};
  co_return NodeDelayOutcome{};
}

// A node is selected by PUT with its name; no node sends a DELETE without a body. A failure means
// the request was invalid or refused. `unconfirmed` means the core may or may not have acted, so
// the caller must not take the old selection for granted.
asio::awaitable<Result<SelectionOutcome>> set_group_selection(const ControllerClient& client, std::string group,
                                                              std::optional<std::string> node) {
  auto url = controller_url(client, {"proxies", group});
  if (!url) co_return fail(AppError::runtime(std::string(kNodeRequestInvalidText)));
  http::Request request = controller_request(client, node ? "PUT" : "DELETE", std::move(*url));
  if (node) {
    nlohmann::ordered_json body;
    body["name"] = std::move(*node);
    attach_json(request, body);
  }
  request.read_body = false;
  auto sending = client.http().send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    // An invalid request is a plain failure. With other errors the request may already have
    // reached the core before the answer was lost, so the outcome stays open.
    if (answer.error().kind == http::Error::Kind::InvalidRequest) {
      co_return fail(AppError::runtime(std::string(kNodeRequestInvalidText)));
    }
    co_return SelectionOutcome{.unconfirmed = true};
  }
  const std::uint16_t status = answer->status;
  if (is_success(status)) co_return SelectionOutcome{.unconfirmed = false};
  // These statuses count as a definite refusal. Others outside 2xx, such as 500, do not show
  // whether the change took effect and end as unconfirmed.
  if (status == 400 || status == 401 || status == 403 || status == 404 || status == 405) {
    co_return fail(AppError::runtime(node_operation_refused_text(status)));
  }
  co_return SelectionOutcome{.unconfirmed = true};
}

}  // namespace brimvale::core
