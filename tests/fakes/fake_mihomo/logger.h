#pragma once
// The core's own log lines on stdout, filtered by the configured log level like the real core.

#include <string>
#include <string_view>

namespace fake_mihomo {

// "silent" | "error" | "warning" | "info" | "debug".
void set_log_level(const std::string& level);

// level: "debug" | "info" | "warning" | "error" | "fatal" (fatal is never filtered).
void core_log(std::string_view level, std::string_view message);

// Raw bytes to stdout or stderr (fd 1 or 2), serialised with the log lines.
void raw_output(int fd, std::string_view bytes);

}  // namespace fake_mihomo
