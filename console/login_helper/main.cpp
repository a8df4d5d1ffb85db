// Stands where a native login launcher would be: the login item starts the application itself, so
// this program only tells whoever started it so.

#include <string_view>

#include <unistd.h>

#include "platform/fd_write.h"

namespace {

constexpr std::string_view kExplanation = "Brimvale native login launcher is only used on macOS\n";
constexpr int kExitExplained = 0;
constexpr int kExitWriteFailed = 101;

}  // namespace

int main() {
  return brimvale::platform::write_all(STDERR_FILENO, kExplanation) ? kExitExplained : kExitWriteFailed;
}
