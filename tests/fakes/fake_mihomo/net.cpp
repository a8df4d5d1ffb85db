/*
 * Wraps IPv4 stream sockets so that callers get either an open descriptor or an error text worded
 * like Go's net package. Listening and connecting share open_socket for the address and the
 * descriptor, and close_with for giving that descriptor back when a later step fails. A descriptor
 * that is returned belongs to the caller, who must close it. HTTP heads are read through a
 * carry-over buffer, which the caller passes back in for the next read on the same connection.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fake_mihomo {
namespace {

// Checked between reads, after the search for the blank line. With 65000 bytes held, one more
// chunk of 4096 that completes the head is still accepted, though the total is then over the
// limit.
constexpr std::size_t kHeadLimit = 64 * 1024;

// strerror starts with a capital and Go's texts do not: "Address already in use" becomes "address
// already in use".
std::string go_errno_text(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void address_text(const sockaddr_in& address, std::string& ip, std::string& port) {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
  ip = buffer;
  port = std::to_string(ntohs(address.sin_port));
}

// An IPv4 stream socket with its address filled in; the error is labelled like Go's net errors.
std::expected<int, std::string> open_socket(const std::string& label, const std::string& ip, int port, sockaddr_in& address) {
  // The address must be numeric, since inet_pton resolves no names: "localhost" ends as "invalid
  // address" before a socket exists.
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::unexpected(label + ": invalid address");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(label + ": socket: " + go_errno_text(errno));
  return fd;
}

// Takes ownership of `fd`. errno is copied first because close may overwrite it and the text would
// then describe the wrong failure.
std::unexpected<std::string> close_with(int fd, const std::string& prefix) {
  const int error = errno;
  ::close(fd);
  return std::unexpected(prefix + go_errno_text(error));
}

// Unwraps an expected inside an initializer. The return sits in a GNU statement expression, so on
// error it leaves the function that uses the macro.
#define TRY_SOCKET(expr)                                   \
  ({                                                       \
    auto socket_result_ = (expr);                          \
    if (!socket_result_) return std::unexpected(socket_result_.error()); \
    *socket_result_;                                       \
  })

}  // namespace

std::expected<int, std::string> listen_tcp(const std::string& ip, int port) {
  const std::string label = fmt::format("listen tcp {}:{}", ip, port);
  sockaddr_in address{};
  const int fd = TRY_SOCKET(open_socket(label, ip, port, address));
  // Has to be set before bind; without it a restart on the same port can fail while old
  // connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return close_with(fd, label + ": bind: ");
  if (::listen(fd, 128) != 0) return close_with(fd, label + ": listen: ");
  return fd;
}

// Tells which port the kernel chose after listen_tcp was given port 0; gives 0 when the query
// fails.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::expected<int, std::string> connect_tcp(const std::string& ip, int port) {
  const std::string label = fmt::format("dial tcp {}:{}", ip, port);
  sockaddr_in address{};
  const int fd = TRY_SOCKET(open_socket(label, ip, port, address));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return close_with(fd, label + ": connect: ");
  // Sends small writes at once instead of holding them back to be merged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool read_http_head(int fd, std::string& head, std::string& extra) {
  std::string buffer = std::move(extra);
  extra.clear();
  for (;;) {
    // The carried-over bytes are searched before the first recv, so a request that already arrived
    // whole does not block. If "abc" follows the blank line, `head` ends with that line and
    // `extra` becomes "abc".
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buffer.substr(0, end + 4);
      extra = buffer.substr(end + 4);
      return true;
    }
    if (buffer.size() > kHeadLimit) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // On every false return `extra` is already empty and `head` untouched, so the bytes read so
    // far are gone and the connection cannot be resumed.
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// When the query fails, both strings keep what the caller put in them.
void peer_of(int fd, std::string& ip, std::string& port) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
}

void local_of(int fd, std::string& ip, std::string& port) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
}

}  // namespace fake_mihomo
