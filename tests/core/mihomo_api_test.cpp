// The controller client against the fake core and loopback servers: what reaches the core (paths,
// bearer, bodies, nothing through a proxy), how answers and failures are judged, the wait for a
// starting core, and the delay tests and selections whose outcomes come from the core's statuses.

#include "core/mihomo_api.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/command_error.h"
#include "support/fake_core_harness.h"
#include "support/loopback_server.h"
#include "util/task_runtime.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;
using brimvale::testing::SilentListener;
using SteadyClock = std::chrono::steady_clock;

// The names are picked to be awkward in a URL path: the slash in "a/b c" would split it into two
// segments, the space is not allowed there, and a bare ".." would be read as the parent segment.
// "HK 1" stands first in the group, so choosing ".." later asks for a different node than the
// first one listed.
constexpr const char* kNamesConfig = R"(mixed-port: {mixed}
proxies:
  - {name: "..", type: socks5, server: 127.0.0.1, port: 1}
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: "a/b c", type: select, proxies: ["HK 1", ".."]}
rules:
  - MATCH,a/b c
)";

// Holds the one runtime on which a test's clients and tasks run. Clients are made inside the test
// bodies, so they are gone before the fixture destroys runtime_.
class ControllerClientTest : public ::testing::Test {
 protected:
  // The defaults fit a plain client for the fake core. Tests override the secret to be refused,
  // the time-out to make single requests fail early, and the selection flag for
  // set_group_selection, which needs a client that does not follow redirects.
  ControllerClient client(int port, std::string secret = fake_core::RunningCore::kSecret,
                          std::chrono::nanoseconds timeout = kControllerRequestTimeout, bool selection = false) {
    auto made = new_controller_client(runtime_, static_cast<std::uint16_t>(port), std::move(secret), timeout, selection);
    EXPECT_TRUE(made) << made.error().text;
    return std::move(made).value();
  }

  // Blocks the calling thread until the task ends. The value() here unwraps what block_on returns;
  // a Result produced by the task itself comes back untouched, so tests still see its error. A
  // test that must act while a task runs therefore calls this from a second thread.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task)).value();
  }

  TaskRuntime runtime_;
};

// The controller requests of the journal, in the order the core saw them.
std::vector<nlohmann::json> requests_of(const fake_core::RunningCore& core) {
  // The journal holds other kinds of entries as well. Dropping them makes the first element the
  // first request, which the check on targets.front() relies on.
  std::vector<nlohmann::json> found;
  for (const auto& entry : core.journal()) {
    if (entry["kind"] == "request") found.push_back(entry);
  }
  return found;
}

std::string header_of(const nlohmann::json& request, std::string_view name) {
  for (const auto& pair : request["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1];
  }
  return "<none>";
}

// A usable answer to GET /version. It also serves as the proxy's handler below, so a request sent
// there by mistake would be answered and recorded instead of failing for another reason.
Answer version(const SeenRequest&) { return Answer{.body = R"({"meta":true,"version":"v1.19.17"})"}; }

TEST_F(ControllerClientTest, NamesArriveAsOneEncodedSegmentWithTheBearerAndNothingGoesThroughAProxy) {
  const fake_core::TempDir dir;
  const fake_core::RunningCore core(dir, kNamesConfig);
  ASSERT_GT(core.controller_port(), 0);
  LoopbackServer proxy(&version);
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  // Both spellings are set before the client is built and stay set until the last request is done,
  // so it makes no difference whether they would be read at construction or at sending.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(name, proxy_url.c_str(), 1);

  const ControllerClient controller = client(core.controller_port());
  auto waited = run(wait_for_controller(controller, 10s));
  ASSERT_TRUE(waited) << waited.error().text;
  // The core may answer before its configuration is live: wait until the group is there.
  EXPECT_TRUE(fake_core::eventually([&] { return run(get_proxy_group(controller, "a/b c", 2s)).has_value(); }));
  auto selected = run(select_group_proxy(controller, "a/b c", ".."));
  EXPECT_TRUE(selected) << selected.error().text;
  // Nothing is promised about reaching port 1, so no particular delay is expected. A name the core
  // did not recognise would give a 404, though, and that counts as a failed test; any other kind
  // shows that ".." arrived as a node name.
  const auto delay = run(test_node_delay(controller, "..", "http://127.0.0.1:1/x", "204", 1000));
  EXPECT_NE(delay.kind, NodeDelayOutcome::Kind::Failed);
  // The reload has to come last: this configuration has neither the group nor the nodes that the
  // requests before it address. Its quotes and line breaks also put the JSON escaping of the body
  // to work.
  const std::string config = "mode: rule\nrules:\n  - \"MATCH,DIRECT\"\n";
  auto reloaded = run(reload_core_config(controller, config));
  EXPECT_TRUE(reloaded) << reloaded.error().text;

  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_TRUE(proxy.requests().empty());

  const auto seen = requests_of(core);
  // The five are the version, the group read, the selection, the delay test and the reload.
  // Polling may add more, hence a lower bound.
  ASSERT_GE(seen.size(), 5u);
  for (const auto& request : seen) {
    EXPECT_EQ(header_of(request, "Authorization"), "Bearer test-secret") << request["target"];
  }
  std::vector<std::string> targets;
  for (const auto& request : seen) targets.push_back(request["method"].get<std::string>() + " " + request["target"].get<std::string>());
  EXPECT_EQ(targets.front(), "GET /version");
  // The group read is repeated until the group exists, so its count can exceed one, while the
  // selection and the delay test are each sent a single time and are counted exactly.
  EXPECT_TRUE(std::ranges::count(targets, "GET /proxies/a%2Fb%20c") >= 1);
  EXPECT_EQ(std::ranges::count(targets, "PUT /proxies/a%2Fb%20c"), 1);
  // The dots are encoded too: a plain ".." segment would be resolved away and the request would
  // become /delay. The test URL is a query value, so its colons and slashes are escaped as well.
  EXPECT_EQ(std::ranges::count(targets, "GET /proxies/%2E%2E/delay?url=http%3A%2F%2F127.0.0.1%3A1%2Fx&timeout=1000&expected=204"), 1);
  const auto reload = std::ranges::find_if(seen, [](const auto& r) { return r["method"] == "PUT" && r["target"] == "/configs?force=true"; });
  ASSERT_NE(reload, seen.end());
  // In this raw string \n and \" are the two-character escapes as they travel on the wire, not a
  // line break and a quote. The comparison also fixes the member order, with an empty path ahead
  // of the payload.
  EXPECT_EQ((*reload)["body"], R"({"path":"","payload":"mode: rule\nrules:\n  - \"MATCH,DIRECT\"\n"})");
  EXPECT_EQ(header_of(*reload, "Content-Type"), "application/json");
  const auto select = std::ranges::find_if(seen, [](const auto& r) { return r["method"] == "PUT" && r["target"] == "/proxies/a%2Fb%20c"; });
  ASSERT_NE(select, seen.end());
  EXPECT_EQ((*select)["body"], R"({"name":".."})");
}

// Answers one request with "{}" and keeps its bytes exactly as they arrived (an HTTP server would
// trim the space that ends "Bearer ").
class OneShotServer {
 public:
  // The socket is already listening, and fd_ and port_ are set, before the thread starts. A client
  // can therefore connect as soon as the constructor returns, and the thread reads a finished
  // descriptor.
  OneShotServer() {
    const auto socket = brimvale::testing::listen_on_loopback(4);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      // This is the way out when the server is destroyed before anyone connected: the destructor's
      // shutdown makes the waiting accept fail.
      if (connection < 0) return;
      char buffer[4096];
      // One recv may bring only part of the head, so the bytes are gathered until the blank line
      // that ends it. That suffices for a GET, which has no body here; a closed or failed
      // connection ends the loop too.
      while (bytes_.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        bytes_.append(buffer, static_cast<std::size_t>(got));
      }
      // Content-Length covers exactly the two bytes of "{}", and the close header tells the client
      // not to expect a second answer on this connection.
      const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joining comes after the shutdown, or a thread still waiting in accept would block it for
    // good. If bytes() was called, the thread is already joined and this is skipped.
    if (thread_.joinable()) thread_.join();
  }
  // The running thread holds this object's address, so a copy would share the descriptor while the
  // thread kept writing to the first object.
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // The request's bytes; call after the answer came.
  [[nodiscard]] std::string bytes() {
    // The join makes reading bytes_ correct without a lock, because the thread that writes it has
    // ended. Without a request it would wait in accept, so a client must have connected first.
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string bytes_;
  std::thread thread_;
};

TEST_F(ControllerClientTest, TheBearerGoesOutForAnEmptySecretToo) {
  OneShotServer server;
  // An empty secret is passed on purpose in place of the fixture's default, and "{}" must then
  // decode to an empty object.
  auto answered = run(controller_get_json(client(server.port(), ""), "version"));
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(*answered, CoreJson::object());
  EXPECT_NE(server.bytes().find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << server.bytes();
}

TEST_F(ControllerClientTest, AWrongSecretGivesTheStatusForEveryKindOfRequest) {
  const fake_core::TempDir dir;
  const fake_core::RunningCore core(dir, kNamesConfig);
  const ControllerClient wrong = client(core.controller_port(), "not-the-secret");
  // One expected error serves all five calls: a read, a reload, a mode change, a closed connection
  // and a selection. They return different Result types, but each must report the bare status,
  // with no wording of its own.
  const AppError refused = AppError::runtime("Mihomo API HTTP 401");
  EXPECT_EQ(run(controller_get_json(wrong, "rules")), Result<CoreJson>(fail(refused)));
  EXPECT_EQ(run(reload_core_config(wrong, "mode: rule\n")), Result<void>(fail(refused)));
  EXPECT_EQ(run(set_core_routing_mode(wrong, RoutingMode::Global)), Result<void>(fail(refused)));
  EXPECT_EQ(run(close_core_connection(wrong, "some-id")), Result<void>(fail(refused)));
  EXPECT_EQ(run(select_group_proxy(wrong, "a/b c", "HK 1")), Result<void>(fail(refused)));
  // The kind's prefix is added only for display. The error's own text stays without it, which is
  // why the comparisons above do not contain it.
  EXPECT_EQ(error_display_text(refused), "Mihomo 运行失败: Mihomo API HTTP 401");
}

TEST_F(ControllerClientTest, GetAnswersMustBeSuccessfulJson) {
  // Only the start of the text is compared, since a decoding failure goes on with the JSON
  // parser's own details.
  struct Case {
    Answer answer;
    std::string_view text_start;
  };
  // A success status is not enough: 204 has no body and fails in decoding. A failure status wins
  // over the body, as the 503 shows with its valid JSON. The 302 is followed, so what gets
  // reported is the 404 of the page it leads to.
  const Case cases[] = {
      {Answer{.status = 204}, "error decoding response body"},
      {Answer{.status = 200, .body = "{\"a\":"}, "error decoding response body"},
      {Answer{.status = 503, .body = R"({"message":"x"})"}, "Mihomo API HTTP 503"},
      {Answer{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "Mihomo API HTTP 404"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const SeenRequest& seen) {
      if (seen.target == "/elsewhere") return Answer{.status = 404};
      return c.answer;
    });
    auto answered = run(controller_get_json(client(server.port()), "configs"));
    ASSERT_FALSE(answered) << c.text_start;
    EXPECT_EQ(answered.error().kind, AppError::Kind::Runtime);
    EXPECT_TRUE(answered.error().text.starts_with(c.text_start)) << answered.error().text;
  }
}

// The sorted reading is the std::map-backed tree's, member for member: keys ascending by bytes at every
// depth, a repeated key's last value, and the same decoding failure as the other answers.
TEST(SortedJsonDecoding, ReadsAsAKeySortedTreeWouldAndFailsAsTheOtherAnswersDo) {
  // In the first document "Q" sorts before "q", "A" before "a", and "é" after "e", because its
  // UTF-8 bytes lie above ASCII. Repeated keys replace and do not merge: "b" ends as [5], "k" as 2
  // although an object came before, and "same" as {"other":2}. The largest unsigned 64-bit number
  // must survive as an integer.
  const std::string_view documents[] = {
      R"({"b":1,"a":{"z":[{"y":1,"x":{"q":2,"Q":3}}],"c":3,"c":4},"b":[5],"A":null,"é":"x","e":"y"})",
      R"([{"k":1,"k":{"n":1},"k":2}, [], {}, "s", 1.5, -3, 18446744073709551615])",
      R"({"same":{"inner":1},"same":{"other":2}})",
      "42",
  };
  for (const std::string_view document : documents) {
    const auto sorted = decode_sorted_json(document);
    ASSERT_TRUE(sorted) << document;
    // The reference tree is sorted by std::map, and turning it into ordered_json keeps that order.
    // Comparing the dumped text makes a wrong member order fail, not just a wrong value.
    EXPECT_EQ(sorted->dump(), nlohmann::ordered_json(nlohmann::json::parse(document)).dump()) << document;
  }
  // Four ways to be broken: cut off in the middle, a trailing comma, no input at all, and extra
  // bytes after a complete value.
  for (const std::string_view broken : {R"({"a":)", "[1,]", "", "{} x"}) {
    const auto sorted = decode_sorted_json(broken);
    ASSERT_FALSE(sorted) << broken;
    EXPECT_EQ(sorted.error().kind, AppError::Kind::Runtime);
    std::string expected;
    // The expected text is taken from the library's own exception, so the test demands the same
    // message and position without fixing the library's wording.
    try {
      expected = nlohmann::json::parse(broken).dump();  // never: every document here is broken
    } catch (const nlohmann::json::exception& error) {
      expected = fmt::format("error decoding response body: {}", error.what());
    }
    EXPECT_EQ(sorted.error().text, expected) << broken;
  }
}

TEST_F(ControllerClientTest, ChangesSucceedOnAnyTwoHundredAndFailOnOtherStatuses) {
  for (const int status : {200, 204, 400}) {
    // The body is deliberately no JSON: a change is judged by its status alone, so 200 and 204
    // succeed without anything being decoded.
    LoopbackServer server([status](const SeenRequest&) { return Answer{.status = status, .body = "not json"}; });
    const ControllerClient controller = client(server.port());
    const Result<void> expected = status == 400 ? Result<void>(fail(AppError::runtime("Mihomo API HTTP 400"))) : Result<void>();
    EXPECT_EQ(run(select_group_proxy(controller, "G", "N")), expected) << status;
    EXPECT_EQ(run(reload_core_config(controller, "")), expected) << status;
    ASSERT_EQ(server.requests().size(), 2u);
    // The second request is the reload. An empty configuration is still sent as an explicit empty
    // payload, not left out.
    EXPECT_EQ(server.requests()[1].body, R"({"path":"","payload":""})");
  }
}

TEST_F(ControllerClientTest, WaitingWithAZeroLimitSendsNothing) {
  LoopbackServer server(&version);
  const auto waited = run(wait_for_controller(client(server.port()), 0ms));
  ASSERT_FALSE(waited);
  // No attempt was made, so there is no failure to pass on, and the plain start time-out is
  // reported.
  EXPECT_EQ(waited.error(), AppError::runtime("Mihomo API 启动超时"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ControllerClientTest, WaitingSucceedsAtTheFirstAttemptAfterTheControllerListens) {
  // The client is built while nothing listens on the port; making one needs no connection. The
  // server below then takes this same port.
  const int port = fake_core::free_port();
  const ControllerClient controller = client(port);
  // Waiting blocks its thread, so it runs on another one while this thread brings the server up.
  auto waiting = std::async(std::launch::async, [&] { return run(wait_for_controller(controller, 20s)); });
  std::this_thread::sleep_for(600ms);  // refused meanwhile: nothing listens
  // Taken before the server exists, so any request it records must carry a later time.
  const auto listening = SteadyClock::now();
  LoopbackServer server(&version, port);
  const auto waited = waiting.get();
  ASSERT_TRUE(waited) << waited.error().text;
  EXPECT_EQ((*waited)["meta"], true);
  // The refused attempts never reached this server, and the wait ends with its first success,
  // which leaves a single request.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_GE(server.requests()[0].at, listening);
}

TEST_F(ControllerClientTest, WaitingPollsEveryHundredAndFiftyMillisecondsAndRemembersTheLastFailure) {
  int answered = 0;
  std::mutex mutex;
  LoopbackServer server([&](const SeenRequest& seen) {
    // The handler may run on the server's threads, so the counter is locked. Requests one to three
    // get 503 and the fourth gets the version, which makes four in all.
    const std::lock_guard lock(mutex);
    if (++answered <= 3) return Answer{.status = 503};
    return version(seen);
  });
  auto waited = run(wait_for_controller(client(server.port()), 20s));
  ASSERT_TRUE(waited) << waited.error().text;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The pause is 150 ms; the bound of 140 ms leaves a little slack for arrival times measured on
  // the server's side.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, 140ms) << i;

  // A controller that never stops refusing: the last failure's display text, prefix included. The limit
  // leaves a loaded machine room for the first refusal to arrive before it.
  LoopbackServer refusing([](const SeenRequest&) { return Answer{.status = 401}; });
  const auto refused = run(wait_for_controller(client(refusing.port()), 5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::runtime("Mihomo 运行失败: Mihomo API HTTP 401"));
  EXPECT_GE(refusing.requests().size(), 2u);
}

TEST_F(ControllerClientTest, WaitingOnAControllerThatNeverAnswersEndsAtTheLimit) {
  // This listener accepts no conversation: the request goes unanswered, so the only attempt is
  // still open when the 500 ms are over. An attempt cut off that way leaves no failure text, and
  // the plain time-out is reported.
  const SilentListener silent;
  const auto started = SteadyClock::now();
  const auto waited = run(wait_for_controller(client(silent.port()), 500ms));
  const auto elapsed = SteadyClock::now() - started;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), AppError::runtime("Mihomo API 启动超时"));
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 8s);  // the client's own 10 s never came into it

  // With a request time-out shorter than the limit, the attempt fails first and its text is kept (the
  // deadline then comes in the pause after it).
  const auto timed_out = run(wait_for_controller(client(silent.port(), "s", 200ms), 340ms));
  // The attempt fails at 200 ms and the next one would start after the 150 ms pause, at 350 ms.
  // The limit of 340 ms falls inside that pause, so the failure just seen is what gets reported.
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().text.starts_with("Mihomo 运行失败: error sending request for url (http://127.0.0.1:"))
      << timed_out.error().text;

  // Nothing listens on this port, so each attempt fails quickly and the last failure stands when
  // the limit comes.
  const int closed_port = fake_core::free_port();
  const auto unreachable = run(wait_for_controller(client(closed_port), 400ms));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text.starts_with("Mihomo 运行失败: error sending request")) << unreachable.error().text;
}

// The core's controller is not listening yet at the first attempts, then listens but answers too late:
// the attempt cut off at the deadline decides, not the refusals before it.
TEST_F(ControllerClientTest, AControllerThatListensButAnswersTooLateTimesOutRatherThanReportingTheRefusals) {
  const int port = fake_core::free_port();
  const ControllerClient controller = client(port);
  auto waiting = std::async(std::launch::async, [&] { return run(wait_for_controller(controller, 1500ms)); });
  // Long enough for a few refused attempts, and early enough that one more can start well before
  // the 1500 ms limit.
  std::this_thread::sleep_for(400ms);
  LoopbackServer slow([](const SeenRequest& seen) {
    Answer late = version(seen);
    // The answer takes 3 s, while about 1.1 s of the limit remain once the server listens, so the
    // deadline cuts off the attempt in flight.
    late.delay = 3s;
    return late;
  }, port);
  const auto waited = waiting.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), AppError::runtime("Mihomo API 启动超时"));
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST_F(ControllerClientTest, AGroupReadSlowerThanItsLimitTimesOut) {
  LoopbackServer server([](const SeenRequest&) { return Answer{.body = R"({"now":"a"})", .delay = 3s}; });
  // The 200 ms passed here must decide, not the client's much longer request time-out. The error
  // has its own wording for a group read instead of the transport's text.
  const auto read = run(get_proxy_group(client(server.port()), "🤖 OpenAI 自动灾备", 200ms));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), AppError::runtime("策略组读取超时，请刷新核对"));
  ASSERT_EQ(server.requests().size(), 1u);
  // Each UTF-8 byte outside ASCII is escaped by itself, so the emoji becomes four escapes; plain
  // letters stay and the space becomes %20.
  EXPECT_EQ(server.requests()[0].target, "/proxies/%F0%9F%A4%96%20OpenAI%20%E8%87%AA%E5%8A%A8%E7%81%BE%E5%A4%87");
}

TEST_F(ControllerClientTest, DelayOutcomesComeFromTheCoresStatus) {
  using Probe = ProbeDelayOutcome::Kind;
  using Node = NodeDelayOutcome::Kind;
  struct Case {
    int status;
    std::string body;
    ProbeDelayOutcome probe;
    NodeDelayOutcome node;
  };
  // A delay counts from 1 up to the requested time-out: 1000 passes, while 0, 1001, a negative
  // number and a fraction give the default outcome. The statuses 503 and 504 are the core's own
  // verdicts; the probe folds them into one kind and the node test keeps them apart. Other
  // statuses count as the default outcome, even with a JSON message.
  const Case cases[] = {
      {200, R"({"delay":37})", {Probe::Delay, 37}, {Node::Delay, 37}},
      {200, R"({"delay":1000})", {Probe::Delay, 1000}, {Node::Delay, 1000}},
      {200, R"({"delay":0})", {}, {}},
      {200, R"({"delay":1001})", {}, {}},
      {200, R"({"delay":-3})", {}, {}},
      {200, R"({"delay":12.5})", {}, {}},
      {200, "no json", {}, {}},
      {503, R"({"message":"An error occurred in the delay test"})", {Probe::CoreRejected}, {Node::CoreUnavailable}},
      {504, R"({"message":"Timeout"})", {Probe::CoreRejected}, {Node::CoreTimeout}},
      {502, "", {}, {}},
      {404, R"({"message":"Resource not found"})", {}, {}},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const SeenRequest&) { return Answer{.status = c.status, .body = c.body}; });
    const ControllerClient controller = client(server.port());
    // With no expected status the query leaves that parameter out, as the first target below
    // shows. The 3000 ms limit the request itself and are not sent to the core.
    EXPECT_EQ(run(probe_node_delay(controller, "HK 1", "https://t.test/204", 1000, std::nullopt, 3000ms)), c.probe)
        << c.status << " " << c.body;
    EXPECT_EQ(run(test_node_delay(controller, "HK 1", "https://t.test/204", "204", 1000)), c.node) << c.status << " " << c.body;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/proxies/HK%201/delay?url=https%3A%2F%2Ft.test%2F204&timeout=1000");
    EXPECT_EQ(seen[1].target, "/proxies/HK%201/delay?url=https%3A%2F%2Ft.test%2F204&timeout=1000&expected=204");
  }

  const int closed_port = fake_core::free_port();
  // With no core to reach, both calls return their default outcome, the same as for an unusable
  // answer, and not an error.
  EXPECT_EQ(run(probe_node_delay(client(closed_port), "n", "u", 1000, "401", 1000ms)), ProbeDelayOutcome{});
  EXPECT_EQ(run(test_node_delay(client(closed_port), "n", "u", "204", 1000)), NodeDelayOutcome{});
}

TEST_F(ControllerClientTest, ANodeTestWaitsASecondPastItsTimeoutForTheCoresOwnAnswer) {
  // The core answers its 504 late, but within the test's time-out plus one second.
  LoopbackServer late([](const SeenRequest&) { return Answer{.status = 504, .body = R"({"message":"Timeout"})", .delay = 1500ms}; });
  // 1500 ms is past the 1000 ms given to the core but under the 2000 ms the request may take, so
  // the 504 is still read and reported as the core's time-out.
  EXPECT_EQ(run(test_node_delay(client(late.port()), "n", "u", "204", 1000)), NodeDelayOutcome{NodeDelayOutcome::Kind::CoreTimeout});
  // Past that the request itself gives up.
  LoopbackServer later([](const SeenRequest&) { return Answer{.status = 504, .body = R"({"message":"Timeout"})", .delay = 3500ms}; });
  // 3500 ms is beyond the 2000 ms, so the 504 is not seen and the default outcome remains.
  EXPECT_EQ(run(test_node_delay(client(later.port()), "n", "u", "204", 1000)), NodeDelayOutcome{});
}

TEST_F(ControllerClientTest, SelectionOutcomesComeFromTheCoresStatus) {
  struct Case {
    int status;
    Result<SelectionOutcome> outcome;
  };
  // The statuses fall into three groups. A 2xx is a definite success, with false in the outcome.
  // The listed 4xx are definite refusals and become errors. For the rest, such as 302, 406 and
  // 500, the outcome holds true: whether the core applied the change is not known.
  const Case cases[] = {
      {204, SelectionOutcome{false}},
      {200, SelectionOutcome{false}},
      {400, fail(AppError::runtime("核心拒绝节点操作（HTTP 400）"))},
      {401, fail(AppError::runtime("核心拒绝节点操作（HTTP 401）"))},
      {403, fail(AppError::runtime("核心拒绝节点操作（HTTP 403）"))},
      {404, fail(AppError::runtime("核心拒绝节点操作（HTTP 404）"))},
      {405, fail(AppError::runtime("核心拒绝节点操作（HTTP 405）"))},
      {302, SelectionOutcome{true}},
      {406, SelectionOutcome{true}},
      {500, SelectionOutcome{true}},
  };
  for (const Case& c : cases) {
    // The Location header goes out with each status, so a client that followed the 302 would show
    // up as a second request.
    LoopbackServer server([&](const SeenRequest&) {
      return Answer{.status = c.status, .headers = {{"Location", "/elsewhere"}}};
    });
    const ControllerClient controller = client(server.port(), "s", kControllerRequestTimeout, /*selection=*/true);
    EXPECT_EQ(run(set_group_selection(controller, "Proxy", "HK 1")), c.outcome) << c.status;
    ASSERT_EQ(server.requests().size(), 1u) << c.status;  // sent once, never followed or repeated
    EXPECT_EQ(server.requests()[0].method, "PUT");
    EXPECT_EQ(server.requests()[0].body, R"({"name":"HK 1"})");
  }

  LoopbackServer server([](const SeenRequest&) { return Answer{.status = 204}; });
  const ControllerClient controller = client(server.port(), "s", kControllerRequestTimeout, true);
  // Passing no node clears the group's selection: the request becomes a DELETE on the same path,
  // without a body or a content type.
  EXPECT_EQ(run(set_group_selection(controller, "Auto", std::nullopt)), Result<SelectionOutcome>(SelectionOutcome{false}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  EXPECT_EQ(server.requests()[0].target, "/proxies/Auto");
  EXPECT_TRUE(server.requests()[0].body.empty());
  EXPECT_EQ(server.requests()[0].header("Content-Type"), nullptr);

  // No answer at all: the core may or may not have applied it.
  const int closed_port = fake_core::free_port();
  EXPECT_EQ(run(set_group_selection(client(closed_port, "s", 10s, true), "Proxy", "HK 1")),
            Result<SelectionOutcome>(SelectionOutcome{true}));
  // A request that cannot be sent safely is not sent.
  EXPECT_EQ(run(set_group_selection(client(server.port(), "s\r\nX: y", 10s, true), "Proxy", "HK 1")),
            Result<SelectionOutcome>(fail(AppError::runtime("节点请求无效，未发送"))));
  // The line break in the secret cannot go into a header, so the call fails before sending. The
  // count therefore still holds just the DELETE from above.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace brimvale::core
