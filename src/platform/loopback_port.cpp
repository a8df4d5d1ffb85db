/*
 * Opens descriptors meant for child processes: a listening socket on a port the kernel picks, and
 * a null output. Each failure returns the errno of the call that failed, read before the local
 * descriptor is destroyed.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace brimvale::platform {

SysResult<ReservedPort> reserve_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(SystemError{errno});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(SystemError{errno});
  }
  if (::listen(fd.get(), 1) != 0) return std::unexpected(SystemError{errno});
  socklen_t length = sizeof address;
  // bind does not write the chosen port back into address, so it is asked for here; it arrives in
  // network byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(SystemError{errno});
  }
  return ReservedPort{.listener = std::move(fd), .port = ntohs(address.sin_port)};
}

SysResult<UniqueFd> open_null_output() {
  // O_CLOEXEC closes this descriptor on exec; a copy made with dup2 stays open.
  UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SystemError{errno});
  return fd;
}

}  // namespace brimvale::platform
