/*
 * Writes a whole buffer to a descriptor, resuming after short or interrupted writes; when it
 * returns false, some bytes may already be written.
 */
#include "platform/fd_write.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace brimvale::platform {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace brimvale::platform
