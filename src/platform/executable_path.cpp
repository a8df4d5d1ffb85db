#include "platform/executable_path.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "util/os_error.h"

namespace brimvale::platform {

Result<std::filesystem::path> ProcSelfExecutable::running_executable() const {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return fail(AppError::io(os_error_text(errno)));
    // A link text that fills the buffer may have been cut: try again with more room.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace brimvale::platform
