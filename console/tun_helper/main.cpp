// Stands where a TUN helper service would be: TUN runs inside the elevated application itself, so
// this program only tells whoever started it so.

#include <string_view>

#include <unistd.h>

#include "platform/fd_write.h"

namespace {

constexpr std::string_view kExplanation =
    "Windows TUN runs inside the elevated Brimvale application session. No TUN helper service is "
    "installed; quit the app from its tray menu and choose Run as administrator.\n";
constexpr int kExitExplained = 1;
constexpr int kExitWriteFailed = 101;

}  // namespace

int main() {
  return brimvale::platform::write_all(STDERR_FILENO, kExplanation) ? kExitExplained : kExitWriteFailed;
}
