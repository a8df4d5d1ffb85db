#pragma once
// What the process does with its command line before anything of the application is built.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brimvale::app {

inline constexpr int kExitNormal = 0;
// The installer's clean-up of the login item did not complete.
inline constexpr int kExitRemovalFailed = 1;
// The exit code of an unrecoverable failure, everywhere in the system.
inline constexpr int kExitFatal = 101;

// The process arguments as the operating system gave them, program path included, as bytes.
[[nodiscard]] std::vector<std::string_view> command_line_of(int argc, char* const* argv);

// The exit code when the command line was a question or a clean-up that is now done; nullopt when
// the application is to start.
[[nodiscard]] std::optional<int> triage_command_line(std::span<const std::string_view> command_line);

}  // namespace brimvale::app
