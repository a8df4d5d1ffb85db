#include "util/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace brimvale {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer; use what it returns.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

}  // namespace brimvale
