/*
 * Plays the browser's side of the page's HTTP and WebSocket traffic on blocking loopback sockets.
 * page_address() takes a URL apart, open_bridge() connects and performs the upgrade, and the
 * resulting socket is then used with send_all() for client frames and next_frame() for the
 * server's. The reads rest on receive(), which takes no more bytes than asked for, so whatever
 * follows stays in the socket for the next call.
 */
#include "support/page_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace brimvale::testing {

using platform::UniqueFd;

namespace {

// Never negative, because poll takes a negative timeout as a wait without end.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

}  // namespace

PageAddress page_address(std::string_view url) {
  PageAddress address;
  const auto authority = url.find("://");
  const auto colon = url.find(':', authority == std::string_view::npos ? 0 : authority + 3);
  if (colon != std::string_view::npos) {
    unsigned port = 0;
    for (std::size_t at = colon + 1; at < url.size() && url[at] >= '0' && url[at] <= '9'; ++at) {
      port = port * 10 + static_cast<unsigned>(url[at] - '0');
    }
    address.port = static_cast<std::uint16_t>(port);
  }
  if (const auto token = url.find("token="); token != std::string_view::npos) {
    // Takes everything to the end of the URL, so the token has to be its last parameter.
    address.token = std::string(url.substr(token + 6));
  }
  return address;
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. A
    // send may take only part of the bytes, hence the loop.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Received receive(int fd, std::size_t wanted, std::chrono::milliseconds limit) {
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.bytes.size() < wanted) {
    const auto left = time_left(deadline);
    // A timeout leaves closed false, which is how a caller tells a silent peer from one that hung
    // up.
    if (left.count() <= 0) break;
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), wanted - got.bytes.size()), 0);
    // A receive error counts as closed too.
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The length takes one of three forms: in the second byte up to 125, or the marker 126 with two
// bytes, or 127 with eight, highest byte first. A payload of 300 bytes gives FE 01 2C, where FE is
// the mask bit 80 plus 126.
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
  // A fixed mask keeps the frames the same from run to run. Each payload byte is XORed with the
  // mask byte at its index modulo 4, so "Hi" (48 69) is sent as 5A 5D.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  bytes.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return bytes;
}

// 0x80 marks the final fragment and 0x01 is the text opcode.
std::string text_frame(std::string_view payload) { return client_frame(0x81, payload); }

// One deadline spans all the reads of the frame. Bytes already taken are not put back, so after a
// timeout within a frame the socket no longer stands at a frame boundary.
std::optional<ServerFrame> next_frame(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Received head = receive(fd, 2, time_left(deadline));
  if (head.bytes.size() < 2) return std::nullopt;
  std::uint64_t length = static_cast<std::uint8_t>(head.bytes[1]) & 0x7F;
  if (length >= 126) {
    const std::size_t wanted = length == 126 ? 2 : 8;
    const Received extended = receive(fd, wanted, time_left(deadline));
    if (extended.bytes.size() < wanted) return std::nullopt;
    length = 0;
    // Highest byte first: 01 2C gives 1 * 256 + 44 = 300.
    for (char c : extended.bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  // An empty payload asks for 0 bytes, which succeeds at once even when no time is left.
  const Received payload = receive(fd, length, time_left(deadline));
  if (payload.bytes.size() < length) return std::nullopt;
  // Only the low four bits are the opcode; the final-fragment bit is dropped, so fragments come
  // back one by one.
  return ServerFrame{static_cast<std::uint8_t>(static_cast<std::uint8_t>(head.bytes[0]) & 0x0F), payload.bytes};
}

UniqueFd open_bridge(const PageAddress& page, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd fd = connect_to(page.port);
  if (!fd.valid()) return fd;
  const std::string host = "127.0.0.1:" + std::to_string(page.port);
  const std::string upgrade = "GET /bridge?token=" + page.token + " HTTP/1.1\r\nHost: " + host +
                              "\r\nOrigin: http://" + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!send_all(fd.get(), upgrade)) return UniqueFd();
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so that a frame sent right behind the response head is left for
    // next_frame().
    const Received got = receive(fd.get(), 1, time_left(deadline));
    if (got.bytes.empty()) return UniqueFd();
    head += got.bytes;
  }
  if (!head.starts_with("HTTP/1.1 101 ")) return UniqueFd();
  return fd;
}

}  // namespace brimvale::testing
