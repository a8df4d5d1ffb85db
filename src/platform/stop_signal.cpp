/*
 * A stop is one byte left unread in a non-blocking pipe, so the read end stays readable and later
 * polls see it at once.
 */
#include "platform/stop_signal.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace brimvale::platform {

SysResult<StopSignal> StopSignal::create() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(SystemError{errno});
  return StopSignal(UniqueFd(ends[0]), UniqueFd(ends[1]));
}

void StopSignal::raise() const {
  const char byte = 1;
  // A full pipe already holds a stop; nothing is lost when this byte does not fit.
  (void)!::write(write_.get(), &byte, 1);
}

WaitOutcome StopSignal::wait_readable(int fd) const {
  while (true) {
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{read_.get(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    if ((watched[1].revents & POLLIN) != 0) return WaitOutcome::Stopped;
    // An event other than POLLIN, such as POLLHUP or POLLERR, counts too, so the caller's own read
    // reports it instead of this loop spinning.
    if (watched[0].revents != 0) return WaitOutcome::Readable;
  }
}

}  // namespace brimvale::platform
