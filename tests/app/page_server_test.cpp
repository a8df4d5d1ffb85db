// The served page's HTTP server and bridge socket against clients that misbehave: descriptors that
// run out, connections that never finish or never read, requests with two hosts, and control frames
// outside the socket protocol. Every client here is a plain loopback socket of the test's own.

#include "app/page_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/page_assets.h"
#include "platform/unique_fd.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Bounds for what must happen, generous for a loaded machine; nothing is asserted to be fast.
constexpr auto kPatience = 20s;

const AppContext& page_context() {
  static const AppContext context = build_app_context(embedded_page());
  return context;
}

// Answers each message with `reply_size` bytes of 'a' in a JSON string, or echoes it when 0.
PageMessageHandler answering(std::size_t reply_size = 0) {
  return [reply_size](std::string message, std::shared_ptr<BridgeListeners>, std::function<void(std::string)> answer) {
    answer(reply_size == 0 ? std::move(message) : "\"" + std::string(reply_size, 'a') + "\"");
  };
}

struct Served {
  std::unique_ptr<PageServer> server;
  std::uint16_t port = 0;
  std::string token;
};

Served serve(PageServerLimits limits = {}, PageMessageHandler handler = answering()) {
  auto started = PageServer::start(page_context(), std::move(handler), limits);
  EXPECT_TRUE(started) << started.error().text;
  Served served{.server = std::move(*started), .port = 0, .token = {}};
  const std::string& url = served.server->page_url();
  const auto colon = url.rfind(':');
  served.port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  served.token = url.substr(url.find('=') + 1);
  return served;
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until `wanted` bytes are there, the peer closes or `limit` passes; the bytes and whether it closed.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received receive(int fd, std::size_t wanted, std::chrono::milliseconds limit = kPatience) {
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.bytes.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), wanted - got.bytes.size()), 0);
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the server closes the connection within `limit`, whatever it sent before.
bool closed_by_server(int fd, std::chrono::milliseconds limit = kPatience) {
  return receive(fd, SIZE_MAX, limit).closed;
}

std::string get_request(std::string_view path, std::string_view host_lines) {
  return "GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(host_lines) + "\r\n";
}

// A client frame: masked, as every client's must be.
std::string client_frame(std::uint8_t first_byte, std::string_view payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(first_byte));
  if (payload.size() < 126) {
    bytes.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    bytes.push_back(static_cast<char>(0x80 | 126));
    bytes.push_back(static_cast<char>(payload.size() >> 8));
    bytes.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    bytes.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  bytes.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return bytes;
}
std::string text_frame(std::string_view payload) { return client_frame(0x81, payload); }

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// The next frame the server sent, none when the connection ended first.
std::optional<ServerFrame> next_frame(int fd) {
  const Received head = receive(fd, 2);
  if (head.bytes.size() < 2) return std::nullopt;
  std::uint64_t length = static_cast<std::uint8_t>(head.bytes[1]) & 0x7F;
  if (length >= 126) {
    const Received extended = receive(fd, length == 126 ? 2 : 8);
    length = 0;
    for (char c : extended.bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  const Received payload = receive(fd, length);
  if (payload.bytes.size() < length) return std::nullopt;
  return ServerFrame{static_cast<std::uint8_t>(static_cast<std::uint8_t>(head.bytes[0]) & 0x0F), payload.bytes};
}

// A bridge socket opened as the page opens it; invalid when the server did not switch.
UniqueFd open_bridge(const Served& served) {
  UniqueFd fd = connect_to(served.port);
  if (!fd.valid()) return fd;
  const std::string host = "127.0.0.1:" + std::to_string(served.port);
  const std::string upgrade = "GET /bridge?token=" + served.token + " HTTP/1.1\r\nHost: " + host +
                              "\r\nOrigin: http://" + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!send_all(fd.get(), upgrade)) return UniqueFd();
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const Received got = receive(fd.get(), 1);
    if (got.bytes.empty()) return UniqueFd();
    head += got.bytes;
  }
  if (!head.starts_with("HTTP/1.1 101 ")) return UniqueFd();
  return fd;
}

// Whether a request sent on a fresh bridge socket comes back answered.
bool bridge_answers(const Served& served) {
  const UniqueFd bridge = open_bridge(served);
  if (!bridge.valid() || !send_all(bridge.get(), text_frame(R"({"id":1,"command":"x"})"))) return false;
  const auto answer = next_frame(bridge.get());
  return answer && answer->opcode == 0x1 && answer->payload == R"({"id":1,"command":"x"})";
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(PageServer, RunningOutOfDescriptorsPausesTheAcceptsAndTheBridgeAnswersAfterwards) {
  const Served served = serve({.max_connections = 100000});
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  {
    // A few descriptors beyond those open now: the clients take them all, and the server's accepts
    // fail for want of one.
    rlimit scarce = original;
    scarce.rlim_cur = open_descriptors() + 24;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 400; ++i) {
      UniqueFd client = connect_to(served.port);
      if (client.valid()) clients.push_back(std::move(client));
    }
    EXPECT_LT(clients.size(), 400u) << "the descriptors never ran out";
    // Long enough for the server to meet the shortage; it must outlast it whatever the timing.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  }
  EXPECT_TRUE(bridge_answers(served));
}

TEST(PageServer, ConnectionsBeyondTheCapAreTurnedAwayAndIdleOnesAreClosed) {
  {
    const Served served = serve({.request_idle = 600s, .max_connections = 3});
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_to(served.port));
    // Accepted in order: the fourth is over the cap once the three are in.
    const UniqueFd extra = connect_to(served.port);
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
    const UniqueFd silent = connect_to(served.port);
    const UniqueFd half = connect_to(served.port);
    ASSERT_TRUE(send_all(half.get(), "GET /index.html HTTP/1.1\r\nHost: "));
    EXPECT_TRUE(closed_by_server(silent.get()));
    EXPECT_TRUE(closed_by_server(half.get()));
    const UniqueFd bridge = open_bridge(served);
    ASSERT_TRUE(bridge.valid());
    EXPECT_TRUE(closed_by_server(bridge.get()));
  }
}

TEST(PageServer, ARequestWithTwoHostHeadersIsRefused) {
  const Served served = serve();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port) + "\r\n";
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
    const UniqueFd fd = connect_to(served.port);
    ASSERT_TRUE(send_all(fd.get(), get_request("/index.html", c.hosts)));
    EXPECT_TRUE(receive(fd.get(), SIZE_MAX).bytes.starts_with(c.status));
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
    const UniqueFd bridge = open_bridge(served);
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
  const UniqueFd bridge = open_bridge(served);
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

TEST(PageServer, ASocketThatDoesNotReadItsAnswersIsClosed) {
  constexpr std::size_t kReply = 256 * 1024;
  constexpr int kRequests = 200;
  std::atomic<int> answered{0};
  const auto counting = [&answered](std::string, std::shared_ptr<BridgeListeners>, std::function<void(std::string)> answer) {
    answer("\"" + std::string(kReply, 'a') + "\"");
    ++answered;
  };
  const Served served = serve({.max_queued_bytes = 2 * kReply}, counting);
  const UniqueFd bridge = open_bridge(served);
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
