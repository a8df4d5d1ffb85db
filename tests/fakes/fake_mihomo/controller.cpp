/*
 * Answers the REST requests sent to the fake core. Each request is journalled and offered to the
 * routes scripted in the control file, then checked for path, method and bearer token before
 * dispatch picks a handler by path segments. The handlers read and change the CoreState that the
 * context points to and run delay tests on it, while configuration changes also go out through the
 * context's two callbacks. The configuration reader and the version lookup stand outside the
 * controller class and can be called without one.
 */
#include "controller.h"

#include "control.h"
#include "delay_test.h"
#include "journal.h"
#include "support.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fake_mihomo {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for the test after a Fallback pick: a group timeout of 10000 runs with 5000, one of
// 3000 stays 3000.
constexpr long kFallbackPickTestLimitMs = 5000;

// The controller's delay tests running at once, this one included, for the journal.
std::atomic<long> delay_tests_running{0};
// Counts a test for as long as the object lives. in_flight is the number taken at the start and
// does not follow later changes. Copying is deleted because a copy would decrement the counter a
// second time for one increment.
struct DelayTestCount {
  long in_flight = ++delay_tests_running;
  DelayTestCount() = default;
  DelayTestCount(const DelayTestCount&) = delete;
  DelayTestCount& operator=(const DelayTestCount&) = delete;
  ~DelayTestCount() { --delay_tests_running; }
};

HttpResponse json_response(int status, const nlohmann::json& body) {
  return {status, "application/json", go_json(body), {}, false};
}

HttpResponse message(int status, const std::string& text) { return json_response(status, {{"message", text}}); }

HttpResponse no_content() { return {204, "", "", {}, false}; }

HttpResponse not_found_page() { return {404, "text/plain; charset=utf-8", "404 page not found\n", {}, false}; }

HttpResponse method_not_allowed() { return {405, "", "", {}, false}; }

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Splits a query into decoded pairs. The first value of a repeated key wins, so "a=1&a=2" gives 1,
// and a key without "=" gets an empty value. A pair whose escapes do not decode is dropped without
// affecting the others.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  std::stringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    std::string key = pair.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
    // Plus signs become spaces before the percent-decoding; the other way round, an escaped plus
    // (%2B) would end up as a space too.
    for (auto* part : {&key, &value})
      for (auto& c : *part)
        if (c == '+') c = ' ';
    auto decoded_key = percent_decode(key);
    auto decoded_value = percent_decode(value);
    if (decoded_key && decoded_value && !out.contains(*decoded_key)) out[*decoded_key] = *decoded_value;
  }
  return out;
}

// The path as Go's URL parser keeps it: decoded once, and the raw text kept beside it only when it is
// not the standard encoding of the decoded one.
std::string standard_path_encoding(std::string_view decoded) {
  std::string out;
  for (const char c : decoded) {
    // Bytes outside ASCII fail these ranges and are escaped one by one. The hex digits are upper
    // case, so a path sent with "%2f" never equals its standard encoding.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// The segments the core's router sees, each unescaped once more as the core's handlers do with a
// name: the router splits the raw path when Go kept it, else the decoded one. Nothing when the
// path's escapes are malformed (Go refuses the request).
std::optional<std::vector<std::string>> path_segments(const std::string& path) {
  const auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  // "/proxies/a%2Fb" decodes to "/proxies/a/b", which re-encodes without the escape, so the raw
  // path is split and "a/b" stays one segment. "/proxies/a%20b" re-encodes to itself, so the
  // decoded path is split.
  const std::string routed = standard_path_encoding(*decoded) == path ? *decoded : path;
  std::vector<std::string> segments;
  std::stringstream in(routed);
  std::string segment;
  while (std::getline(in, segment, '/')) {
    // Dropping empty segments makes leading, trailing and doubled slashes irrelevant; "/" gives an
    // empty list.
    if (segment.empty()) continue;
    // A segment that does not decode a second time is kept as it is, so a name with a bare percent
    // sign can still be reached.
    if (auto again = percent_decode(segment)) segment = std::move(*again);
    segments.push_back(std::move(segment));
  }
  return segments;
}

// How the core's router reaches a path: routes of its own (answered 404 or 405 by the router, before
// authentication) or a mounted sub-router, which authenticates first.
enum class RouteKind { Unknown, Own, Mounted };

// For most mounted routes the first segment alone decides, so a path such as "/configs/x" needs
// the secret before dispatch answers it with 404. "version" must stand alone: "/version/x" is
// Unknown and gets its 404 without authentication.
RouteKind route_kind(const std::vector<std::string>& s) {
  if (s.empty() || (s.size() == 1 && s[0] == "version")) return RouteKind::Own;
  static const char* const kMounted[] = {"configs", "proxies", "group", "rules", "connections", "cache", "dns", "restart", "upgrade"};
  for (const char* head : kMounted)
    if (s[0] == head) return RouteKind::Mounted;
  if (s[0] == "providers" && s.size() >= 2 && (s[1] == "proxies" || s[1] == "rules")) return RouteKind::Mounted;
  return RouteKind::Unknown;
}

// Holds no state of its own beyond the context; what changes between requests lives in CoreState,
// in the control file and in the turn counts of take_turn.
class Controller {
 public:
  explicit Controller(ControllerContext context) : context_(std::move(context)) {}

  // The order of the steps is part of the behaviour. Journalling comes first so that stalled,
  // forced and refused requests are recorded too. Forced routes come next and bypass the path
  // check, the authentication and the CORS header.
  HttpResponse handle(const HttpRequest& request) {
    journal_request(request);
    const nlohmann::json control = current_control();
    if (auto forced = forced_response(control, request)) return *forced;
    // A browser sends its preflight without the Authorization header, so this has to be answered
    // before the secret is checked.
    if (request.method == "OPTIONS" && request.has_header("Origin")) return preflight();
    const auto segments = path_segments(request.path);
    if (!segments) return {400, "text/plain; charset=utf-8", "400 Bad Request", {}, false};
    const RouteKind kind = route_kind(*segments);
    if (kind == RouteKind::Unknown) return with_cors(request, not_found_page());
    if (kind == RouteKind::Own && request.method != "GET") return with_cors(request, method_not_allowed());
    // An empty secret turns authentication off. Otherwise the whole header value must match
    // exactly, and this holds for GET on "/" and "/version" as well.
    if (!context_.secret.empty() && request.header("Authorization") != "Bearer " + context_.secret)
      return with_cors(request, message(401, "Unauthorized"));
    return with_cors(request, dispatch(request, *segments, control));
  }

 private:
  static void journal_request(const HttpRequest& request) {
    // An array of name and value pairs rather than an object, so that repeated headers and their
    // order survive in the journal.
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    journal({{"kind", "request"},
             {"method", request.method},
             {"target", request.target},
             {"headers", headers},
             {"body", request.body}});
  }

  // A route the control file scripts: an optional delay, a stall that drops the connection, or a
  // forced status and body. Without a status the normal handler answers after the delay.
  static std::optional<HttpResponse> forced_response(const nlohmann::json& control, const HttpRequest& request) {
    const auto routes = control.find("routes");
    if (routes == control.end() || !routes->is_array()) return std::nullopt;
    // A scripted path may be written raw or decoded: "/proxies/a b" and "/proxies/a%20b" both
    // match a request for the latter. If the request path does not decode, only the raw comparison
    // is left.
    const auto decoded = percent_decode(request.path);
    for (const auto& route : *routes) {
      if (!route.is_object()) continue;
      const std::string method = route.value("method", "*");
      const std::string path = route.value("path", "");
      if (method != "*" && method != request.method) continue;
      if (path != request.path && (!decoded || path != *decoded)) continue;
      // Asked last, so that a request for another method or path does not use up a turn. A route
      // with no turns left is passed over, and a later entry for the same path can take over from
      // it.
      if (!take_turn(route)) continue;
      // The fallback of -1 stands for no stall, so a stallMs of 0 still drops the connection, only
      // without waiting.
      if (const long stall = control_ms(route, "stallMs", -1); stall >= 0) {
        sleep_ms(stall);
        return HttpResponse{0, "", "", {}, true};
      }
      sleep_ms(control_ms(route, "delayMs", 0));
      // The first route that matches ends the search: without a status, later entries are not
      // consulted and the normal handler answers.
      if (!route.contains("status") || !route["status"].is_number_integer()) return std::nullopt;
      HttpResponse response;
      response.status = route["status"].get<int>();
      response.body = control_bytes(route, "body");
      response.content_type = route.value("contentType", response.body.empty() ? "" : "application/json");
      return response;
    }
    return std::nullopt;
  }

  // A route with "times" applies to that many matching requests, counted per route text.
  static bool take_turn(const nlohmann::json& route) {
    // A missing, negative or non-integer "times" means no limit, while 0 means the route never
    // applies.
    const long times = control_ms(route, "times", -1);
    if (times < 0) return true;
    static std::mutex mutex;
    static std::map<std::string, long> used;
    std::lock_guard lock(mutex);
    // The dumped route is the key, so a count survives a rewrite of the control file as long as
    // the entry keeps its content, and two identical entries share one count. Changing any member
    // starts a new count. Check and increment stay under one lock, or two requests at once could
    // both take the last turn.
    long& count = used[route.dump()];
    if (count >= times) return false;
    ++count;
    return true;
  }

  static HttpResponse preflight() {
    HttpResponse response = no_content();
    response.headers = {{"Access-Control-Allow-Origin", "*"},
                        {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
                        {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                        {"Access-Control-Allow-Private-Network", "true"},
                        {"Access-Control-Max-Age", "300"}};
    return response;
  }

  static HttpResponse with_cors(const HttpRequest& request, HttpResponse response) {
    if (request.has_header("Origin")) response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return response;
  }

  // Picks the handler from segments that are already decoded, so s[1] can be used directly as a
  // name or an id. Anything that matches no branch falls through to the 404 page. The control
  // object passed in is the one the forced routes were checked against.
  HttpResponse dispatch(const HttpRequest& request, const std::vector<std::string>& s, const nlohmann::json& control) {
    const std::string& m = request.method;
    const std::size_t n = s.size();
    if (n == 0) return m == "GET" ? json_response(200, {{"hello", "mihomo"}}) : method_not_allowed();
    const std::string& head = s[0];
    if (head == "version" && n == 1) return m == "GET" ? json_response(200, {{"meta", true}, {"version", current_version()}}) : method_not_allowed();
    if (head == "configs" && n == 1) {
      if (m == "GET") return json_response(200, context_.state->configs_json());
      if (m == "PUT") return put_configs(request);
      if (m == "PATCH") return patch_configs(request);
      return method_not_allowed();
    }
    if (head == "proxies") return proxies_route(request, s);
    if (head == "group") return group_route(request, s);
    if (head == "rules" && n == 1) return m == "GET" ? json_response(200, context_.state->rules_json()) : method_not_allowed();
    if (head == "connections" && n == 1) {
      if (m == "GET") return json_response(200, context_.state->connections_json(control.value("connections", nlohmann::json::array())));
      if (m == "DELETE") {
        context_.state->close_all_connections(control.value("connections", nlohmann::json::array()));
        return no_content();
      }
      return method_not_allowed();
    }
    if (head == "connections" && n == 2) {
      if (m != "DELETE") return method_not_allowed();
      // No outcome is looked at, so an id that names no connection gets the same 204.
      context_.state->close_connection(s[1]);
      return no_content();
    }
    if (head == "providers" && n >= 2 && s[1] == "proxies" && n <= 3) return providers_route(request, s, control);
    return not_found_page();
  }

  // The checks run from shape to method to existence to body, and the first that fails decides the
  // answer: a POST to an unknown proxy gets 405, not 404.
  HttpResponse proxies_route(const HttpRequest& request, const std::vector<std::string>& s) {
    CoreState& state = *context_.state;
    const std::string& m = request.method;
    if (s.size() == 1) return m == "GET" ? json_response(200, state.proxies_json()) : method_not_allowed();
    if (s.size() > 3 || (s.size() == 3 && s[2] != "delay")) return not_found_page();
    const std::string& name = s[1];
    if (s.size() == 3 && m != "GET") return method_not_allowed();
    if (m != "GET" && m != "PUT" && m != "DELETE") return method_not_allowed();
    const auto type = state.type_of(name);
    if (!type) return message(404, "Resource not found");
    if (s.size() == 3) return proxy_delay(request, name);
    // Dereferencing the result relies on type_of having found the name above; keep that check
    // first.
    if (m == "GET") return json_response(200, *state.proxy_json(name));
    if (m == "DELETE") return state.unfix(name) ? no_content() : message(400, "Body invalid");
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) return message(400, "Body invalid");
    const std::string member = body["name"].get<std::string>();
    // Each refusal returns with its own text; only Selected leaves the switch and goes on to the
    // 204.
    switch (state.select(name, member)) {
      case SelectOutcome::NotFound: return message(404, "Resource not found");
      case SelectOutcome::NotSelector: return message(400, "Must be a Selector");
      case SelectOutcome::NotMember: return message(400, "Selector update error: proxy not exist");
      case SelectOutcome::Selected: break;
    }
    // The pick is already stored, so it stands whatever the test finds. The test runs on this
    // thread, and the 204 waits for it.
    if (*type == "Fallback") test_fallback_pick(name, member);
    return no_content();
  }

  // A Fallback pick of a member not known alive is tested at once, as the real core does.
  void test_fallback_pick(const std::string& group_name, const std::string& member) {
    const auto group = context_.state->group(group_name);
    if (!group || context_.state->alive_for(member, group->test_url)) return;
    // An expected status that does not parse is replaced by default ranges instead of failing the
    // pick, which has already been made.
    const auto expected = parse_expected(group->expected_status).value_or(StatusRanges{});
    (void)run_delay_test(*context_.state, member, group->test_url, std::min(group->timeout_ms, kFallbackPickTestLimitMs), expected);
  }

  HttpResponse proxy_delay(const HttpRequest& request, const std::string& name) {
    const auto query = parse_query(request.query);
    const auto timeout_text = query.contains("timeout") ? query.at("timeout") : std::string();
    // The target type sets the range: int16_t cannot hold more than 32767, so a timeout of 40000
    // is refused here, while group_route reads int32_t and takes it.
    const auto timeout = parse_int<int16_t>(timeout_text);
    const auto expected = parse_expected(query.contains("expected") ? query.at("expected") : "");
    if (!timeout || !expected) return message(400, "Body invalid");
    const std::string url = query.contains("url") ? query.at("url") : "";
    // Created after the parameters are checked, so refused requests are not counted, and kept to
    // the end of the method so that it covers the whole test.
    const DelayTestCount counted;
    journal({{"kind", "delay"}, {"name", name}, {"inFlight", counted.in_flight}});
    const DelayOutcome outcome = run_delay_test(*context_.state, name, url, *timeout, *expected);
    if (outcome.kind == DelayKind::TimedOut) return message(504, "Timeout");
    if (outcome.kind == DelayKind::Failed) return message(503, "An error occurred in the delay test");
    return json_response(200, {{"delay", outcome.delay}});
  }

  HttpResponse group_route(const HttpRequest& request, const std::vector<std::string>& s) {
    CoreState& state = *context_.state;
    if (request.method != "GET") return method_not_allowed();
    if (s.size() == 1) return json_response(200, state.groups_json());
    if (s.size() > 3 || (s.size() == 3 && s[2] != "delay")) return not_found_page();
    const auto group = state.group(s[1]);
    if (!group) return message(404, "Resource not found");
    // Relies on the group lookup above having succeeded, as a group is also listed as a proxy.
    if (s.size() == 2) return json_response(200, *state.proxy_json(s[1]));
    const auto query = parse_query(request.query);
    const auto timeout = parse_int<int32_t>(query.contains("timeout") ? query.at("timeout") : "");
    const auto expected = parse_expected(query.contains("expected") ? query.at("expected") : "");
    if (!timeout || !expected) return message(400, "Body invalid");
    // Drops a fixed choice before the tests start, so it is gone even if every member then times
    // out. The result is ignored because having nothing to drop is no error here.
    if (group->type == "URLTest" || group->type == "Fallback") (void)state.unfix(group->name);
    // A URLTest group keeps to its own test URL and ignores the one in the request; other types
    // use the request's URL, or an empty one.
    const std::string url = group->type == "URLTest" ? group->test_url : (query.contains("url") ? query.at("url") : "");
    std::vector<std::future<DelayOutcome>> tests;
    // One thread per member, so the whole takes about as long as the slowest test rather than the
    // sum. The lambdas refer to url, timeout and expected on this stack frame; a future from
    // std::async waits in its destructor, and tests is declared after those locals, so it is
    // destroyed before them.
    for (const auto& member : group->members)
      tests.push_back(std::async(std::launch::async, [&, member] { return run_delay_test(state, member, url, *timeout, *expected); }));
    nlohmann::json delays = nlohmann::json::object();
    // The futures stand in member order, so index i names the member. Members that fail or time
    // out are left out: with A and C measured and B timed out, the answer holds A and C only.
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const DelayOutcome outcome = tests[i].get();
      if (outcome.kind == DelayKind::Measured) delays[group->members[i]] = outcome.delay;
    }
    // A group without members ends here as well.
    if (delays.empty()) return message(504, "get delay: all proxies timeout");
    return json_response(200, delays);
  }

  HttpResponse providers_route(const HttpRequest& request, const std::vector<std::string>& s, const nlohmann::json& control) {
    if (request.method != "GET") return method_not_allowed();
    // The overlay below is a JSON merge patch: a scripted null removes the computed field, nested
    // objects are merged and arrays are replaced whole. Scripted names that the state does not
    // know are ignored.
    nlohmann::json all = context_.state->providers_json();
    // Scripted provider fields (subscriptionInfo, updatedAt, ...) are laid over the computed ones.
    if (auto scripted = control.find("providers"); scripted != control.end() && scripted->is_object())
      for (const auto& [name, fields] : scripted->items())
        if (all["providers"].contains(name) && fields.is_object()) all["providers"][name].merge_patch(fields);
    if (s.size() == 2) return json_response(200, all);
    if (!all["providers"].contains(s[2])) return message(404, "Resource not found");
    return json_response(200, all["providers"][s[2]]);
  }

  // A non-empty payload wins over the path, and with neither the state's current configuration
  // path is read again.
  HttpResponse put_configs(const HttpRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return message(400, "Body invalid");
    const std::string payload = body.value("payload", "");
    std::string text = payload;
    if (payload.empty()) {
      std::string path = body.value("path", "");
      if (path.empty()) path = context_.state->config_path();
      if (!std::filesystem::path(path).is_absolute()) return message(400, "path is not a absolute path");
      auto read = read_config_file(path);
      if (!read) return message(400, read.error());
      text = std::move(*read);
    }
    // Parsed in full before apply is called, so a text that does not parse gets 400 and leaves the
    // running configuration alone.
    auto parsed = parse_core_config(text, context_.home);
    if (!parsed) return message(400, parsed.error());
    const auto query = parse_query(request.query);
    // Only the exact word "true" forces; "force=1" or a missing parameter does not.
    context_.apply(std::move(*parsed), query.contains("force") && query.at("force") == "true");
    return no_content();
  }

  HttpResponse patch_configs(const HttpRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return message(400, "Body invalid");
    if (!context_.state->patch_configs(body)) return message(400, "Body invalid");
    // Runs only after the state has accepted the body; get<long> throws on a value that is not a
    // number, so the order matters.
    if (body.contains("mixed-port")) context_.rebind_mixed(body["mixed-port"].get<long>());
    return no_content();
  }

  // The state pointer is used without a null check, so it must be set and must outlive the
  // handler.
  ControllerContext context_;
};

}  // namespace

HttpHandler make_controller(ControllerContext context) {
  auto controller = std::make_shared<Controller>(std::move(context));
  // Copies of the handler share one Controller, which lives until the last copy is gone.
  return [controller](const HttpRequest& request) { return controller->handle(request); };
}

std::expected<std::string, std::string> read_config_file(const std::string& path) {
  struct stat info {};
  // Calling stat first tells a path that cannot be reached from a file that cannot be opened.
  if (::stat(path.c_str(), &info) != 0) {
    std::string text = std::strerror(errno);
    // Go writes system error texts in lower case, so "No such file or directory" becomes "stat
    // /x.yaml: no such file or directory".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return std::unexpected(fmt::format("stat {}: {}", path, text));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: permission denied", path));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.empty()) return std::unexpected(fmt::format("configuration file {} is empty", path));
  return text;
}

std::string current_version() {
  // Read anew for each call, so a test can change the version of a running fake.
  const nlohmann::json control = current_control();
  if (auto it = control.find("version"); it != control.end() && it->is_string()) return it->get<std::string>();
  return kDefaultVersion;
}

}  // namespace fake_mihomo
