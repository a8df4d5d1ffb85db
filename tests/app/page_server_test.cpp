// The served page's HTTP server and bridge socket against clients that misbehave: connections that
// never finish or never read, requests with two hosts or origins, and control frames outside the socket protocol.
// Every client here is a plain loopback socket of the test's own. (Descriptors that run out are met by
// the driver in a process of its own: tests/entry/page_server_descriptors_test.cpp.)

#include "app/page_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/page_assets.h"
#include "platform/unique_fd.h"
#include "support/page_client.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::UniqueFd;
using testing::client_frame;
using testing::connect_to;
using testing::next_frame;
using testing::open_bridge;
using testing::Received;
using testing::receive;
using testing::send_all;
using testing::text_frame;

// Bounds for what must happen, generous for a loaded machine; nothing is asserted to be fast.
constexpr auto kPatience = testing::kPageClientPatience;

const AppContext& page_context() {
  static const AppContext context = build_app_context(embedded_page());
  return context;
}

// Answers each message with `reply_size` bytes of 'a' in a JSON string, or echoes it when 0.
PageMessageHandler replying(std::size_t reply_size = 0) {
  return [reply_size](std::string message, std::shared_ptr<BridgeListeners>, std::function<void(std::string)> answer) {
    answer(reply_size == 0 ? std::move(message) : "\"" + std::string(reply_size, 'a') + "\"");
  };
}

struct Served {
  std::unique_ptr<PageServer> server;
  testing::PageAddress page;
};

Served serve(PageServerLimits limits = {}, PageMessageHandler handler = replying()) {
  auto started = PageServer::start(page_context(), std::move(handler), limits);
  EXPECT_TRUE(started) << started.error().text;
  Served served{.server = std::move(*started), .page = {}};
  served.page = testing::page_address(served.server->page_url());
  return served;
}

// Whether the server closes the connection within `limit`, whatever it sent before.
bool closed_by_server(int fd, std::chrono::milliseconds limit = kPatience) {
  return receive(fd, SIZE_MAX, limit).closed;
}

std::string get_request(std::string_view path, std::string_view host_lines) {
  return "GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(host_lines) + "\r\n";
}

// Whether a request sent on a fresh bridge socket comes back answered.
bool bridge_answers(const Served& served) {
  const UniqueFd bridge = open_bridge(served.page);
  if (!bridge.valid() || !send_all(bridge.get(), text_frame(R"({"id":1,"command":"x"})"))) return false;
  const auto answer = next_frame(bridge.get());
  return answer && answer->opcode == 0x1 && answer->payload == R"({"id":1,"command":"x"})";
}

TEST(PageServer, ConnectionsBeyondTheCapAreTurnedAwayAndIdleOnesAreClosed) {
  {
    const Served served = serve({.request_idle = 600s, .max_connections = 3});
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_to(served.page.port));
    // Accepted in order: the fourth is over the cap once the three are in.
    const UniqueFd extra = connect_to(served.page.port);
    EXPECT_TRUE(closed_by_server(extra.get()));
    for (const auto& fd : held) EXPECT_FALSE(closed_by_server(fd.get(), 100ms));
    held.clear();
    // The places are given back once the server has seen the three go.
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      answered = bridge_answers(served);
      if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered);
  }
  {
    const Served served = serve({.request_idle = 200ms, .bridge_idle = 300ms});
    const UniqueFd silent = connect_to(served.page.port);
    const UniqueFd half = connect_to(served.page.port);
    ASSERT_TRUE(send_all(half.get(), "GET /index.html HTTP/1.1\r\nHost: "));
    EXPECT_TRUE(closed_by_server(silent.get()));
    EXPECT_TRUE(closed_by_server(half.get()));
    const UniqueFd bridge = open_bridge(served.page);
    ASSERT_TRUE(bridge.valid());
    EXPECT_TRUE(closed_by_server(bridge.get()));
  }
}

TEST(PageServer, ARequestWithTwoHostHeadersIsRefused) {
  const Served served = serve();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(served.page.port) + "\r\n";
  const struct {
    std::string hosts;
    std::string status;
  } cases[] = {
      {host, "HTTP/1.1 200 OK\r\n"},
      {host + host, "HTTP/1.1 400 Bad Request\r\n"},
      {host + "host: evil.example\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    const UniqueFd fd = connect_to(served.page.port);
    ASSERT_TRUE(send_all(fd.get(), get_request("/index.html", c.hosts)));
    EXPECT_TRUE(receive(fd.get(), SIZE_MAX).bytes.starts_with(c.status));
  }
}

// The bridge runs commands: a second Origin must not let an evil sender hide behind ours.
TEST(PageServer, ABridgeUpgradeWithTwoOriginHeadersIsRefused) {
  const Served served = serve();
  const std::string host = "127.0.0.1:" + std::to_string(served.page.port);
  const std::string ours = "Origin: http://" + host + "\r\n";
  const struct {
    std::string origins;
    std::string status;
  } cases[] = {
      {ours, "HTTP/1.1 101 "},
      {"Origin: http://evil.example\r\n" + ours, "HTTP/1.1 400 Bad Request\r\n"},
      {ours + "origin: http://evil.example\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {ours + ours, "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origins);
    const UniqueFd fd = connect_to(served.page.port);
    const std::string upgrade = "GET /bridge?token=" + served.page.token + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                                c.origins +
                                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ASSERT_TRUE(send_all(fd.get(), upgrade));
    std::string head;
    while (head.find("\r\n") == std::string::npos) {
      const Received got = receive(fd.get(), 1);
      if (got.bytes.empty()) break;
      head += got.bytes;
    }
    EXPECT_TRUE(head.starts_with(c.status)) << head;
  }
}

TEST(PageServer, ControlFramesAreAnsweredAsTheSocketProtocolSays) {
  const Served served = serve();
  const std::string close_1002 = {0x03, static_cast<char>(0xEA)};
  const struct {
    const char* name;
    std::string frame;
    std::uint8_t opcode;  // of the server's answer
    std::string payload;
  } cases[] = {
      {"a ping of 125 bytes", client_frame(0x89, std::string(125, 'p')), 0xA, std::string(125, 'p')},
      {"a ping of 126 bytes", client_frame(0x89, std::string(126, 'p')), 0x8, close_1002},
      {"a fragmented ping", client_frame(0x09, "p"), 0x8, close_1002},
      {"a close with one byte", client_frame(0x88, "\x03"), 0x8, close_1002},
      {"a close with a code no peer may send", client_frame(0x88, "\x03\xED"), 0x8, close_1002},
      {"a close with code 999", client_frame(0x88, "\x03\xE7"), 0x8, close_1002},
      {"a close whose reason is no UTF-8", client_frame(0x88, "\x03\xE8\xFF"), 0x8, close_1002},
      {"a normal close", client_frame(0x88, "\x03\xE8" "bye"), 0x8, "\x03\xE8"},
      {"an empty close", client_frame(0x88, ""), 0x8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd bridge = open_bridge(served.page);
    ASSERT_TRUE(bridge.valid());
    ASSERT_TRUE(send_all(bridge.get(), c.frame));
    const auto answer = next_frame(bridge.get());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->opcode, c.opcode);
    EXPECT_EQ(answer->payload, c.payload);
  }
}

TEST(PageServer, AMessageInManySmallFramesArrivesWhole) {
  const Served served = serve();
  const UniqueFd bridge = open_bridge(served.page);
  ASSERT_TRUE(bridge.valid());
  std::string message = R"({"id":1,"pad":")" + std::string(1 << 20, 'x') + R"("})";
  std::string frames;
  for (std::size_t at = 0; at < message.size(); at += 1024) {
    const bool first = at == 0;
    const bool last = at + 1024 >= message.size();
    frames += client_frame(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? 0x1 : 0x0)), message.substr(at, 1024));
  }
  ASSERT_TRUE(send_all(bridge.get(), frames));
  const auto answer = next_frame(bridge.get());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, message);
}

// Every frame already in the buffer is read in turn without growing the stack: the flood neither ends
// the server nor loses a frame, and the socket answers afterwards.
TEST(PageServer, AFloodOfSmallFramesInOneWriteIsReadWhole) {
  const Served served = serve();
  {
    SCOPED_TRACE("200,000 fragments of one message");
    const UniqueFd bridge = open_bridge(served.page);
    ASSERT_TRUE(bridge.valid());
    constexpr std::size_t kFragments = 200'000;
    const std::string message = R"({"id":1,"pad":")" + std::string(kFragments - 17, 'x') + R"("})";
    ASSERT_EQ(message.size(), kFragments);
    std::string frames;
    for (std::size_t at = 0; at < kFragments; ++at) {
      const auto first_byte = static_cast<std::uint8_t>((at + 1 == kFragments ? 0x80 : 0x00) | (at == 0 ? 0x1 : 0x0));
      frames += client_frame(first_byte, message.substr(at, 1));
    }
    ASSERT_TRUE(send_all(bridge.get(), frames));
    const auto answer = next_frame(bridge.get());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, message);
  }
  {
    SCOPED_TRACE("100,000 pings");
    const UniqueFd bridge = open_bridge(served.page);
    ASSERT_TRUE(bridge.valid());
    constexpr std::size_t kPings = 100'000;
    std::string pings;
    for (std::size_t i = 0; i < kPings; ++i) pings += client_frame(0x89, "");
    ASSERT_TRUE(send_all(bridge.get(), pings));
    std::string pongs;
    for (std::size_t i = 0; i < kPings; ++i) pongs += "\x8A\x00"s;
    const Received got = receive(bridge.get(), pongs.size());
    EXPECT_FALSE(got.closed);
    EXPECT_TRUE(got.bytes == pongs) << got.bytes.size() << " bytes of " << pongs.size();
    ASSERT_TRUE(send_all(bridge.get(), text_frame(R"({"id":2})")));
    const auto answer = next_frame(bridge.get());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, R"({"id":2})");
  }
  EXPECT_TRUE(bridge_answers(served));
}

TEST(PageServer, ASocketThatDoesNotReadItsAnswersIsClosed) {
  constexpr std::size_t kReply = 256 * 1024;
  constexpr int kRequests = 200;
  std::atomic<int> answered{0};
  const auto counting = [&answered](std::string, std::shared_ptr<BridgeListeners>, std::function<void(std::string)> answer) {
    answer("\"" + std::string(kReply, 'a') + "\"");
    ++answered;
  };
  const Served served = serve({.max_queued_bytes = 2 * kReply}, counting);
  const UniqueFd bridge = open_bridge(served.page);
  ASSERT_TRUE(bridge.valid());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += text_frame("{}");
  ASSERT_TRUE(send_all(bridge.get(), requests));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (answered < kRequests && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Read only once every answer was handed over: far more than the kernel's buffers and the bound hold.
  const Received got = receive(bridge.get(), SIZE_MAX);
  EXPECT_TRUE(got.closed);
  EXPECT_LT(got.bytes.size(), kRequests * kReply);
}

}  // namespace
}  // namespace brimvale::app
