// The mixed port as an HTTP proxy: it reaches loopback servers through CONNECT and absolute-form
// requests, refuses every other destination before connecting, and lists what it carries.

#include "fixtures.h"
#include "support/fake_core_harness.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brimvale::fake_core {
namespace {

class TargetServer {
 public:
  TargetServer() {
    server_.Get("/hello", [this](const httplib::Request& request, httplib::Response& response) {
      saw_proxy_header_ = request.has_header("Proxy-Connection");
      response.set_content("hi from loopback", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TargetServer() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool saw_proxy_header() const { return saw_proxy_header_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> saw_proxy_header_{false};
};

constexpr const char* kBadGatewayAnswer = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Sends raw bytes and reads until `needle` arrives or the peer closes.
std::string talk(int fd, const std::string& bytes, const std::string& needle = "") {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  while (needle.empty() || got.find(needle) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class FakeCoreMixedPort : public ::testing::Test {
 protected:
  // The groups' own health checks stay off: the chains below go through Auto's first member, which a
  // measured delay could otherwise replace.
  void start(nlohmann::json control = nlohmann::json::object()) {
    control["healthChecks"] = false;
    core_ = std::make_unique<RunningCore>(dir_, kSmallConfig, std::move(control));
    ASSERT_GT(core_->controller_port(), 0);
    ASSERT_TRUE(eventually([&] { return core_->get_json("/configs")["mixed-port"] == core_->mixed_port(); }));
  }
  [[nodiscard]] int proxy() const { return connect_loopback(core_->mixed_port()); }

  TempDir dir_;
  TargetServer server_;
  std::unique_ptr<RunningCore> core_;
};

TEST_F(FakeCoreMixedPort, AbsoluteFormRequestReachesALoopbackServer) {
  start();
  const int fd = proxy();
  const std::string port = std::to_string(server_.port());
  const std::string answer = talk(fd, "GET http://127.0.0.1:" + port + "/hello HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                              "\r\nProxy-Connection: keep-alive\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("hi from loopback"));
  EXPECT_FALSE(server_.saw_proxy_header());
}

TEST_F(FakeCoreMixedPort, ConnectTunnelsToALoopbackServer) {
  start();
  const int fd = proxy();
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(talk(fd, "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", "\r\n\r\n"),
            "HTTP/1.1 200 Connection established\r\n\r\n");
  const std::string answer = talk(fd, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(answer.ends_with("hi from loopback")) << answer;
}

// A tunnel is answered as established before the dial, so a destination it cannot carry shows as a
// tunnel that closes; a plain request gets 502.
TEST_F(FakeCoreMixedPort, RefusesEveryOtherDestinationBeforeConnecting) {
  start({{"remap", {{"elsewhere.test:80", "192.0.2.9:80"}}}});
  const std::pair<const char*, const char*> requests[] = {
      {"CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"},
      {"GET http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", kBadGatewayAnswer},
      {"GET http://10.0.0.1:8080/x HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n", kBadGatewayAnswer},
      {"GET http://elsewhere.test/ HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", kBadGatewayAnswer},  // a remap must stay on loopback
      {"CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"},
  };
  for (const auto& [request, expected] : requests) {
    const int fd = proxy();
    const std::string answer = talk(fd, request);
    ::close(fd);
    EXPECT_EQ(answer, expected) << request;
  }
  int refused = 0;
  for (const auto& entry : core_->journal()) {
    if (entry["kind"] != "proxy") continue;
    EXPECT_EQ(entry["outcome"], "refused") << entry;
    ++refused;
  }
  EXPECT_EQ(refused, static_cast<int>(std::size(requests)));
  EXPECT_TRUE(core_->get_json("/connections")["connections"].is_null());
}

TEST_F(FakeCoreMixedPort, RemapPointsANamedHostAtALoopbackPort) {
  start({{"remap", {{"api.example.com:443", "127.0.0.1:" + std::to_string(server_.port())}}}});
  const int fd = proxy();
  EXPECT_TRUE(talk(fd, "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n", "\r\n\r\n").starts_with("HTTP/1.1 200"));

  // The tunnel is answered before the dial, so the record may come a moment after the answer.
  nlohmann::json snapshot;
  ASSERT_TRUE(eventually([&] { return !(snapshot = core_->get_json("/connections"))["connections"].is_null(); }));
  ASSERT_EQ(snapshot["connections"].size(), 1u);
  const auto& record = snapshot["connections"][0];
  EXPECT_EQ(record["metadata"]["host"], "api.example.com");
  EXPECT_EQ(record["metadata"]["type"], "HTTPS");
  EXPECT_EQ(record["metadata"]["destinationPort"], "443");
  EXPECT_EQ(record["metadata"]["network"], "tcp");
  EXPECT_EQ(record["chains"], nlohmann::json({"HK 1", "Auto", "Proxy"}));
  EXPECT_EQ(record["rule"], "DomainSuffix");
  EXPECT_EQ(record["rulePayload"], "example.com");

  // Closing it through the controller ends the tunnel for the client.
  EXPECT_EQ(core_->call("DELETE", "/connections/" + record["id"].get<std::string>()).status, 204);
  char byte = 0;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return core_->get_json("/connections")["connections"].is_null(); }));
}

TEST_F(FakeCoreMixedPort, ModeDecidesTheChainOfANewConnection) {
  start();
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* mode;
    nlohmann::json chains;
    const char* rule;
  };
  const Case cases[] = {
      {"rule", {"HK 1", "Auto", "Proxy"}, "Match"},
      {"global", {"DIRECT", "GLOBAL"}, ""},
      {"direct", {"DIRECT"}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(core_->call("PATCH", "/configs", nlohmann::json{{"mode", c.mode}}.dump()).status, 204);
    const int fd = proxy();
    ASSERT_TRUE(talk(fd, target, "\r\n\r\n").starts_with("HTTP/1.1 200"));
    nlohmann::json connections;
    ASSERT_TRUE(eventually([&] { return !(connections = core_->get_json("/connections")["connections"]).is_null(); }));
    const auto record = connections[0];
    EXPECT_EQ(record["chains"], c.chains) << c.mode;
    EXPECT_EQ(record["rule"], c.rule) << c.mode;
    EXPECT_EQ(core_->call("DELETE", "/connections").status, 204);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return core_->get_json("/connections")["connections"].is_null(); }));
  }
}

TEST(FakeCoreMixedPortBusy, BusyPortIsLoggedAndTheControllerStillAnswers) {
  TempDir dir;
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = free_port();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  RunningCore core(dir, "mixed-port: " + std::to_string(port) + "\n");
  ASSERT_GT(core.controller_port(), 0);
  EXPECT_EQ(core.get_json("/configs")["mixed-port"], 0);
  EXPECT_TRUE(eventually([&] { return core.child().out().find("level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                                                              std::to_string(port) + ": bind: address already in use\"") != std::string::npos; }));
  ::close(blocker);
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

// The answer to a CONNECT comes before the dial; a port nobody listens on then closes the tunnel.
TEST_F(FakeCoreMixedPort, ConnectToAClosedPortIsEstablishedAndThenClosed) {
  start();
  const int closed = free_port();
  const int fd = proxy();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(talk(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : core_->journal())
      if (entry["kind"] == "proxy" && entry["outcome"] == "unreachable") return true;
    return false;
  }));
}

// A SOCKS5 greeting and CONNECT request for `port` on 127.0.0.1.
std::string socks5_connect(int port) {
  std::string bytes("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  bytes += static_cast<char>(port >> 8);
  bytes += static_cast<char>(port & 0xff);
  return bytes;
}

const std::string kSocksReplies("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);

TEST_F(FakeCoreMixedPort, SocksFiveConnectIsServedOnTheSamePort) {
  start();
  const int fd = proxy();
  EXPECT_EQ(talk(fd, socks5_connect(server_.port()), kSocksReplies), kSocksReplies);
  const std::string answer = talk(fd, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(answer.ends_with("hi from loopback")) << answer;

  // Success is answered before the dial here too: an unreachable target just closes.
  const int again = proxy();
  EXPECT_EQ(talk(again, socks5_connect(free_port())), kSocksReplies);
  ::close(again);
}

}  // namespace
}  // namespace brimvale::fake_core
