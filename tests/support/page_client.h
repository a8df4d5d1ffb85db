#pragma once
// A client of the served page's HTTP server and bridge socket made of plain loopback sockets, for tests
// that play a page (or a page gone wrong) against it: raw bytes, client frames and the server's frames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace brimvale::testing {

// How long a read waits for the server unless said, generous for a loaded machine.
inline constexpr std::chrono::milliseconds kPageClientPatience{20'000};

// Where a page of one run is served: its port and the token of its address.
struct PageAddress {
  std::uint16_t port = 0;
  std::string token;
};

// The port and token of a page address "http://127.0.0.1:PORT/...?token=TOKEN".
[[nodiscard]] PageAddress page_address(std::string_view url);

// A socket connected to 127.0.0.1:port; invalid when the connection failed.
[[nodiscard]] platform::UniqueFd connect_to(std::uint16_t port);

[[nodiscard]] bool send_all(int fd, std::string_view bytes);

// What a read got: the bytes and whether the peer closed.
struct Received {
  std::string bytes;
  bool closed = false;
};
// Reads until `wanted` bytes are there, the peer closes or `limit` passes.
[[nodiscard]] Received receive(int fd, std::size_t wanted, std::chrono::milliseconds limit = kPageClientPatience);

// A client frame: masked, as every client's must be.
[[nodiscard]] std::string client_frame(std::uint8_t first_byte, std::string_view payload);
// A final text frame.
[[nodiscard]] std::string text_frame(std::string_view payload);

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// The next frame the server sent; none when the connection ended or `limit` passed first.
[[nodiscard]] std::optional<ServerFrame> next_frame(int fd, std::chrono::milliseconds limit = kPageClientPatience);

// A bridge socket opened as the page opens it; invalid when the server did not switch within `limit`.
[[nodiscard]] platform::UniqueFd open_bridge(const PageAddress& page,
                                             std::chrono::milliseconds limit = kPageClientPatience);

}  // namespace brimvale::testing
