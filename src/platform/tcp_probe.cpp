#include "platform/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace brimvale::platform {

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  const UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The time left is worked out again on each pass, so a poll cut short by EINTR does not
    // restart the full limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{.fd = socket_fd.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int failure = 0;
    socklen_t size = sizeof failure;
    // Writable only means the connect has ended; SO_ERROR says how: 0 for a connection,
    // ECONNREFUSED for a closed port.
    return ::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
}

}  // namespace brimvale::platform
