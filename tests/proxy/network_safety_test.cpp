// Reachability probes against loopback targets: how one probe judges an answer or its absence, how
// transport failures are classified, and a set of probes that yields checks as they finish.

#include "proxy/network_safety.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"
#include "util/task_runtime.h"

namespace brimvale::proxy {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;
using brimvale::testing::SilentListener;

// Each probe runs to its end inside block_on, so tests read results as plain values. Clients are
// built on the fixture's runtime, and a client made in a test body is a local, destroyed before
// that runtime.
class NetworkProbe : public ::testing::Test {
 protected:
  // Builds a client for the fixture's runtime, with default settings unless a test needs its own
  // targets or time limits. The error text is read only when the build failed, because gtest
  // evaluates a streamed message on failure alone.
  ProbeClient probe_client(ProbeClientSettings settings = {}) {
    auto client = build_probe_client(runtime_, std::move(settings));
    EXPECT_TRUE(client) << client.error().text;
    return std::move(client).value();
  }

  // Unwrapping with value() relies on transport failures arriving as a ProbeCheck rather than as
  // an error. The target name is fixed, so a test can check that it comes back in the result.
  ProbeCheck probe(const ProbeClient& client, const std::string& url, std::uint16_t expected) {
    return runtime_.block_on(run_network_probe(*client.http, "google", url, expected)).value();
  }

  TaskRuntime runtime_;
};

TEST_F(NetworkProbe, AnAnswerIsJudgedByItsStatusAndItsBodyIsNeverRead) {
  // The routes form a redirect chain: /moved answers 302 to /again, which answers 301 to
  // /generate_204, so one probe has to follow two hops to reach 204. Any other path answers 200
  // with a body of 4 << 20 bytes, 4 MiB.
  LoopbackServer server([](const SeenRequest& seen) {
    if (seen.target == "/moved") return Answer{.status = 302, .headers = {{"Location", "/again"}}};
    if (seen.target == "/again") return Answer{.status = 301, .headers = {{"Location", "/generate_204"}}};
    if (seen.target == "/generate_204") return Answer{.status = 204};
    if (seen.target == "/v1/models") return Answer{.status = 401, .body = R"({"error":"no key"})"};
    return Answer{.status = 200, .body = std::string(4 << 20, 'x')};
  });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  struct Case {
    std::string path;
    std::uint16_t expected;
    bool success;
    std::uint16_t actual;
    std::string detail;
  };
  // Success means that the actual status equals the expected one, not that the status is a 2xx.
  // The same 401 from /v1/models passes when 401 is expected and fails when 204 is.
  const Case cases[] = {
      {"/generate_204", 204, true, 204, "HTTP 204"},
      {"/portal", 204, false, 200, "期望 HTTP 204，实际 HTTP 200"},
      {"/v1/models", 401, true, 401, "HTTP 401：仅证明接口可达，未验证登录或模型请求"},
      {"/v1/models", 204, false, 401, "期望 HTTP 204，实际 HTTP 401"},
      {"/moved", 204, true, 204, "HTTP 204"},  // the status of the last answer
  };
  const ProbeClient client = probe_client();
  for (const Case& c : cases) {
    const ProbeCheck check = probe(client, base + c.path, c.expected);
    EXPECT_EQ(check.target, "google");
    EXPECT_EQ(check.url, base + c.path);
    EXPECT_EQ(check.success, c.success) << c.path;
    EXPECT_EQ(check.expected_status, c.expected);
    EXPECT_EQ(check.actual_status, c.actual) << c.path;
    EXPECT_EQ(check.detail, c.detail) << c.path;
    // Even the failed rows carry no failure kind: a kind stands for a transport failure, and here
    // an answer did arrive. The choice of targets for a retry depends on this distinction.
    EXPECT_EQ(check.failure_kind, std::nullopt) << c.path;
  }
}

TEST_F(NetworkProbe, NoAnswerIsAFailedCheckWithItsKind) {
  const SilentListener silent;
  // The request limit of 300 ms is far below the connect limit of 6000 ms, so it is the one that
  // ends the probe of the silent listener.
  const ProbeClient client = probe_client({.targets = {}, .connect_timeout = 6000ms, .request_timeout = 300ms});
  // Nothing is started on this port, so the connection itself fails and there is no status to
  // report.
  const ProbeCheck refused = probe(client, fmt::format("http://127.0.0.1:{}/", fake_core::free_port()), 204);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.actual_status, std::nullopt);
  EXPECT_EQ(refused.failure_kind, ProbeFailureKind::Connect);
  EXPECT_TRUE(refused.detail.starts_with("TCP/代理连接失败：")) << refused.detail;

  const ProbeCheck silent_check = probe(client, fmt::format("http://127.0.0.1:{}/", silent.port()), 204);
  EXPECT_EQ(silent_check.failure_kind, ProbeFailureKind::Timeout);
  EXPECT_TRUE(silent_check.detail.starts_with("连接或响应超时：")) << silent_check.detail;
  // Only a lower bound can be checked: the limit cannot expire before 300 ms, while a busy machine
  // may add any delay on top.
  EXPECT_GE(silent_check.latency_ms, 300u);

  // A text that is no URL also comes back as a failed check instead of an error. The test asks
  // only for some failure kind and does not fix which one.
  const ProbeCheck unparsable = probe(client, "not a url", 204);
  EXPECT_FALSE(unparsable.success);
  EXPECT_EQ(unparsable.actual_status, std::nullopt);
  EXPECT_TRUE(unparsable.failure_kind.has_value());
}

// Works on errors built by hand, without any network. Kind and causes decide together: a reset
// connection is an interrupted handshake under Kind::Tls but a plain connection failure under
// Kind::Transfer.
TEST(ProbeFailures, TransportFailuresAreClassifiedByTheirCauses) {
  using Kind = http::Error::Kind;
  struct Case {
    Kind kind;
    std::vector<std::string> causes;
    ProbeFailureKind expected;
    std::string detail;
  };
  // The detail is a prefix chosen by the resulting kind, then the causes joined by arrows; with no
  // causes the prefix stands alone, without its colon. In the row with six causes the last one,
  // "tunnel", is cut from the detail and does not turn the kind into Tunnel either.
  const Case cases[] = {
      {Kind::Certificate, {"SSL certificate problem: unable to get local issuer certificate"}, ProbeFailureKind::Certificate,
       "安全连接校验未通过：SSL certificate problem: unable to get local issuer certificate"},
      {Kind::Timeout, {"Operation timed out after 12000 milliseconds"}, ProbeFailureKind::Timeout,
       "连接或响应超时：Operation timed out after 12000 milliseconds"},
      // A certificate named in a time-out still counts as a certificate problem: that rule comes first.
      {Kind::Timeout, {"invalid peer certificate"}, ProbeFailureKind::Certificate, "安全连接校验未通过：invalid peer certificate"},
      {Kind::Resolve, {"Could not resolve host: api.example"}, ProbeFailureKind::Dns, "DNS 解析失败：Could not resolve host: api.example"},
      {Kind::Proxy, {"CONNECT tunnel failed, response 502"}, ProbeFailureKind::Tunnel, "代理 CONNECT 隧道建立失败：CONNECT tunnel failed, response 502"},
      {Kind::Tls, {"TLS connect error", "Connection reset by peer"}, ProbeFailureKind::TlsHandshakeInterrupted,
       "TLS 握手期间连接中断：TLS connect error → Connection reset by peer"},
      {Kind::Tls, {"OpenSSL: unknown issuer in handshake"}, ProbeFailureKind::Tls, "TLS 协议协商未通过：OpenSSL: unknown issuer in handshake"},
      {Kind::Transfer, {"Recv failure: Connection reset by peer"}, ProbeFailureKind::Connect, "TCP/代理连接失败：Recv failure: Connection reset by peer"},
      {Kind::Connect, {"Couldn't connect to server"}, ProbeFailureKind::Connect, "TCP/代理连接失败：Couldn't connect to server"},
      {Kind::Other, {"something else"}, ProbeFailureKind::Other, "网络传输失败：something else"},
      {Kind::Other, {}, ProbeFailureKind::Other, "网络传输失败"},
      // At most five causes; addresses redacted as in the application log.
      {Kind::Other, {"a", "b", "c", "d", "e", "tunnel"}, ProbeFailureKind::Other, "网络传输失败：a → b → c → d → e"},
      {Kind::Connect, {"Failed to connect to https://api.example/v1"}, ProbeFailureKind::Connect,
       "TCP/代理连接失败：Failed to connect to [地址已隐藏]"},
  };
  for (const Case& c : cases) {
    // The text holds a URL that appears in none of the expected details, so a detail must be built
    // from the causes alone, even when there are none.
    const http::Error error{.kind = c.kind, .text = "error sending request for url (https://x.test/)", .causes = c.causes};
    const auto [kind, detail] = classify_probe_error(error);
    EXPECT_EQ(kind, c.expected) << detail;
    EXPECT_EQ(detail, c.detail);
  }
}

// Fills in what the selection tests vary, namely target, failure kind and status. The other fields
// are placeholders.
ProbeCheck failed(std::string target, std::optional<ProbeFailureKind> kind, std::optional<std::uint16_t> status = std::nullopt) {
  return ProbeCheck{.target = std::move(target), .url = "", .success = false, .expected_status = 204,
                    .actual_status = status, .latency_ms = 0, .detail = "", .failure_kind = kind};
}

TEST(ProbeTargets, ALaterAttemptProbesOnlyBasicTargetsThatFailedWorthRetrying) {
  const std::vector<ProbeTarget> targets = default_probe_targets();
  ASSERT_EQ(targets.size(), 3u);
  // With no earlier checks the first attempt gets the whole list back, in its order.
  EXPECT_EQ(select_probe_targets(targets, {}, {1}), targets);
  // Of these three only google is probed again. cloudflare has a status and no failure kind, and
  // openai is left out although its failure was a transport one, since it is not a basic target.
  const std::vector<ProbeCheck> previous = {
      failed("google", ProbeFailureKind::Dns),
      failed("cloudflare", std::nullopt, 200),  // an HTTP answer: not worth a retry
      failed("openai", ProbeFailureKind::Timeout),
  };
  const auto again = select_probe_targets(targets, previous, {2});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].target, "google");
  // A certificate failure is not retried, while a failed tunnel is. openai has no earlier check
  // here and is still not selected.
  const std::vector<ProbeCheck> certificate = {failed("google", ProbeFailureKind::Certificate),
                                               failed("cloudflare", ProbeFailureKind::Tunnel)};
  const auto third = select_probe_targets(targets, certificate, {3});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].target, "cloudflare");
}

TEST_F(NetworkProbe, ASetYieldsItsChecksInTheOrderTheyFinish) {
  // The delays of 900, 0 and 400 ms differ from the order in which the targets are listed, so
  // results in list order would fail the test. The gaps of at least 400 ms leave room for
  // scheduling delays.
  LoopbackServer server([](const SeenRequest& seen) {
    if (seen.target == "/slow") return Answer{.status = 204, .delay = 900ms};
    if (seen.target == "/middle") return Answer{.status = 401, .delay = 400ms};
    return Answer{.status = 204};
  });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  const ProbeClient client = probe_client({.targets = {{"google", base + "/slow", 204, false},
                                                       {"cloudflare", base + "/fast", 204, false},
                                                       {"openai", base + "/middle", 401, true}}});
  // The coroutine reaches the client through the closure's capture, so both closure and client
  // must outlive it. They do, because block_on returns before either goes out of scope.
  auto drain = [&client]() -> asio::awaitable<std::vector<std::string>> {
    auto starting = start_network_probes(client, client.targets, {}, {1});
    // An asio awaitable can be awaited only as an rvalue, hence the move out of the named
    // variable.
    ProbeSet set = co_await std::move(starting);
    std::vector<std::string> order;
    // An empty result from next() means that the set has handed out its checks, and it is the
    // loop's only way out.
    for (;;) {
      auto taking = set.next();
      auto check = co_await std::move(taking);
      if (!check) break;
      EXPECT_TRUE(check->success) << check->target << ": " << check->detail;
      order.push_back(check->target);
    }
    co_return order;
  };
  EXPECT_EQ(runtime_.block_on(drain()), (std::vector<std::string>{"cloudflare", "openai", "google"}));
  // Three targets and three requests: a set probes each target once and repeats nothing by itself.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace brimvale::proxy
