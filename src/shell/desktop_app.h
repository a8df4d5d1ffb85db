#pragma once
// The application on the desktop: the GTK shell, one instance per user and data folder, the page's
// bridge in the window, and the tray.

#include <span>
#include <string_view>

namespace brimvale::shell {

// Runs until the application quits; the exit code. `arguments` excludes the program path.
[[nodiscard]] int run_desktop_application(std::span<const std::string_view> arguments);

}  // namespace brimvale::shell
