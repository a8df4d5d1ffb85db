// The HTTP client over loopback: the proxy is only ever the one it was given, unsafe requests never
// leave, an abandoned transfer stops, and its failures say what kind they are.

#include "util/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"
#include "util/task_runtime.h"

namespace brimvale::http {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;
using brimvale::testing::SilentListener;

// Sets the proxy variables of the environment for the life of the object.
class ProxyEnvironment {
 public:
  // Overwrites both spellings of each proxy variable, so a client that consulted the environment
  // at all would be led to the given proxy and show up in its request list.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) ::setenv(name, proxy.c_str(), 1);
    ::setenv("NO_PROXY", "", 1);
    ::setenv("no_proxy", "", 1);
  }
  // Removes the variables instead of putting earlier values back. This also clears a NO_PROXY that
  // the test body changed in the meantime.
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
  }
  // A copy's destructor would unset the variables while the original still relies on them.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy"};
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Builds a client bound to the fixture's runtime. The error text is streamed only when the
  // expectation fails, so made.error() is not touched on success.
  std::shared_ptr<const HttpClient> client(ClientOptions options = {}) {
    auto made = make_http_client(runtime_, std::move(options));
    EXPECT_TRUE(made) << made.error();
    return made.value_or(nullptr);
  }

  // Runs the coroutine to its end on the calling thread's behalf. value() strips the layer that
  // block_on adds, leaving the Outcome with either a response or an Error.
  Outcome send(const HttpClient& http, Request request) {
    return runtime_.block_on(http.send(std::move(request))).value();
  }

  TaskRuntime runtime_;
};

Answer hello(const SeenRequest&) { return Answer{.status = 200, .body = "hello"}; }

TEST_F(HttpClientTest, EnvironmentProxiesNeverApplyAndAGivenProxyAlwaysDoes) {
  LoopbackServer target(&hello);
  LoopbackServer proxy(&hello);
  // Needs the port of the running proxy, hence its place after the servers; it stays in force for
  // both requests below.
  const ProxyEnvironment environment(fmt::format("http://127.0.0.1:{}", proxy.port()));
  const std::string url = fmt::format("http://127.0.0.1:{}/direct", target.port());

  auto direct = send(*client(), Request{.url = url});
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->body, "hello");
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());

  // A proxy the client was given is used even for loopback, whatever NO_PROXY would say.
  ::setenv("NO_PROXY", "*", 1);
  LoopbackServer chosen(&hello);
  auto proxied = send(*client({.proxy = fmt::format("http://127.0.0.1:{}", chosen.port())}), Request{.url = url});
  ASSERT_TRUE(proxied) << proxied.error().display();
  ASSERT_EQ(chosen.requests().size(), 1u);
  EXPECT_EQ(chosen.requests()[0].target, url);  // the absolute form a proxy is asked in
  // Still 1 from the direct request: the second one ended at the chosen proxy, which answers by
  // itself and forwards nothing.
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, RequestsWithLineBreaksInHeadersOrTheUrlAreRefusedUnsent) {
  LoopbackServer server(&hello);
  const std::string base = fmt::format("http://127.0.0.1:{}/", server.port());
  // One line break in each place where text is copied into the request head: a header value, a
  // header name, the URL and the method. A bare "\n" counts as well as "\r\n".
  const Request refused[] = {
      {.url = base, .headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}}},
      {.url = base, .headers = {{"Bad\nName", "v"}}},
      {.url = base + "a\r\nHost: elsewhere"},
      {.method = "GET /x HTTP/1.1\r\n", .url = base},
  };
  for (const Request& request : refused) {
    auto outcome = send(*client(), request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, Error::Kind::InvalidRequest) << outcome.error().display();
  }
  // The error kind alone would not prove that nothing was sent; the server's empty list does.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, PathsAndBodiesReachTheServerAsBuilt) {
  LoopbackServer server([](const SeenRequest& seen) { return Answer{.status = 201, .body = seen.body}; });
  // Holds both an encoded and a plain dot segment. libcurl by default folds "/../" away before
  // sending, which would change the target, so the server must see the path exactly as written
  // here.
  const std::string url = fmt::format("http://127.0.0.1:{}/proxies/%2E%2E/../delay?x=1", server.port());
  std::string body(200000, 'y');  // large enough that a library would otherwise ask for "100 Continue"
  auto outcome = send(*client(), Request{.method = "PUT", .url = url, .headers = {{"Content-Type", "text/plain"}}, .body = body});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->body.size(), body.size());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/proxies/%2E%2E/../delay?x=1");
  EXPECT_EQ(server.requests()[0].method, "PUT");
  // The header must be absent, not merely empty: a client that sends it may pause before the body
  // until the server answers.
  EXPECT_EQ(server.requests()[0].header("Expect"), nullptr);
}

TEST_F(HttpClientTest, FailuresSayWhatKindTheyAre) {
  const SilentListener silent;
  // Nothing in this test listens on this port, so connecting to it is refused at once instead of
  // timing out.
  const int closed_port = fake_core::free_port();
  // A proxy that answers the tunnel request with 502 (libcurl reports that as a receive error).
  const LoopbackServer refusing_proxy([](const SeenRequest&) { return Answer{.status = 502}; });
  struct Case {
    const char* name;
    std::string url;
    Error::Kind kind;
    std::optional<std::string> proxy = std::nullopt;
    // Short only where the case waits for it.
    std::chrono::milliseconds limit = 300ms;
  };
  // Only the silent listener has to run into its limit, which is why 300 ms is enough for the
  // first three. The tunnel case gets 20 s so that a slow machine cannot turn the expected Proxy
  // error into a Timeout. Its https URL makes the client ask the proxy for a tunnel first, so the
  // host name need not exist.
  const Case cases[] = {
      {"refused", fmt::format("http://127.0.0.1:{}/", closed_port), Error::Kind::Connect},
      {"never answered", fmt::format("http://127.0.0.1:{}/", silent.port()), Error::Kind::Timeout},
      {"unknown scheme", "ftp://127.0.0.1/", Error::Kind::InvalidRequest},
      {"tunnel refused by the proxy", "https://sub.example/", Error::Kind::Proxy,
       fmt::format("http://127.0.0.1:{}", refusing_proxy.port()), 20s},
  };
  for (const Case& c : cases) {
    const auto http = client({.proxy = c.proxy, .request_timeout = c.limit});
    auto outcome = send(*http, Request{.url = c.url});
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name << ": " << outcome.error().display();
    EXPECT_TRUE(outcome.error().display().starts_with("error sending request for url (" + c.url + "): ")) << c.name;
    EXPECT_FALSE(outcome.error().causes.empty()) << c.name;
  }
}

// A server that takes one connection, reads the request, never answers, and notes when the client
// closed its end.
class HangingServer {
 public:
  // The socket is listening before the thread starts, so port() is usable as soon as construction
  // ends and a client cannot connect too early.
  HangingServer() {
    const auto socket = brimvale::testing::listen_on_loopback(4);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] {
      // Also returns, with a negative result, when the destructor shuts the listening socket down
      // before a client has come.
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      // Bounds each recv() to 30 s so that the destructor's join() cannot hang on a client that
      // keeps its connection open.
      timeval limit{30, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[4096];
      // The loop ends on 0, the peer's orderly close, and on -1, which includes the 30 s timeout.
      // The test looks at closed() for 10 s only, so a timeout cannot pass for a close there.
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      closed_ = true;
      ::close(connection);
    });
  }
  ~HangingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Comes after the shutdown, which releases a thread still blocked in accept().
    thread_.join();
  }
  HangingServer(const HangingServer&) = delete;
  HangingServer& operator=(const HangingServer&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Set on the server thread and polled from the test thread.
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

TEST_F(HttpClientTest, AnAbandonedTransferStopsInsteadOfRunningOn) {
  HangingServer server;
  // The client's own limit is far beyond the 10 s allowed below, so a closed connection can only
  // come from dropping the transfer.
  const auto http = client({.request_timeout = 60s});
  auto waited = runtime_.block_on(
      with_timeout(http->send(Request{.url = fmt::format("http://127.0.0.1:{}/", server.port())}), 200ms));
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());  // the limit passed first
  // Far sooner than the request's own minute.
  EXPECT_TRUE(fake_core::eventually([&] { return server.closed(); }, 10s));
}

TEST_F(HttpClientTest, AHeadOnlyRequestEndsWithTheHead) {
  LoopbackServer server([](const SeenRequest&) {
    return Answer{.status = 200, .body = std::string(1 << 20, 'z'), .headers = {{"X-Seen", "yes"}}};
  });
  // The server offers a body of 1 MiB, yet the outcome must be a success with an empty body, not
  // an error about a cut-off transfer.
  auto outcome = send(*client(), Request{.url = fmt::format("http://127.0.0.1:{}/", server.port()), .read_body = false});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, 200);
  EXPECT_TRUE(outcome->body.empty());
  // Sent as "X-Seen" and looked up in lower case: header names match without regard to case.
  EXPECT_EQ(outcome->header("x-seen"), "yes");
  // A default time_point would mean that the arrival of the head was never recorded.
  EXPECT_NE(outcome->head_received, std::chrono::steady_clock::time_point{});
}

TEST(HttpEncoding, PathSegmentsAndQueryValuesAreEncodedWhole) {
  struct Case {
    std::string_view text;
    std::string_view segment;
    std::string_view form;
  };
  // The two encoders differ on purpose. In a path segment a space becomes "%20" and dots are
  // encoded, so ".." cannot act as a step upwards; "~" stays. In a form value a space becomes "+",
  // "." and "*" stay, and "~" becomes "%7E". Text outside ASCII is encoded as its UTF-8 bytes in
  // both.
  const Case cases[] = {
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
      {"HK-1_x~", "HK-1_x~", "HK-1_x%7E"},
      {"🚀 港", "%F0%9F%9A%80%20%E6%B8%AF", "%F0%9F%9A%80+%E6%B8%AF"},
      // A name with "%" is encoded byte by byte, so a core that decodes twice still sees it once.
      {"a%41", "%61%25%34%31", "a%2541"},
      {"https://x.test/generate_204?a=1&b=*", "https%3A%2F%2Fx%2Etest%2Fgenerate_204%3Fa%3D1%26b%3D%2A",
       "https%3A%2F%2Fx.test%2Fgenerate_204%3Fa%3D1%26b%3D*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_path_segment(c.text), c.segment) << c.text;
    EXPECT_EQ(form_encode(c.text), c.form) << c.text;
  }
}

}  // namespace
}  // namespace brimvale::http
