#include "app/line_output.h"

#include <string>

#include "platform/fd_write.h"

namespace brimvale::app {

void FdLineSink::write_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  const std::scoped_lock lock(mutex_);
  // A reader that went away cannot be told; the driver ends with its input anyway.
  (void)platform::write_all(fd_, whole);
}

}  // namespace brimvale::app
