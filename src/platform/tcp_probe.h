#pragma once
// Whether something accepts a TCP connection on a loopback port within a time limit. Nothing is
// sent; the connection is closed at once.

#include <chrono>
#include <cstdint>

namespace brimvale::platform {

[[nodiscard]] bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace brimvale::platform
