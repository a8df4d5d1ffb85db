#pragma once
// The update probe: an installer starts the program with one switch to learn which copy it is,
// without the application starting.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::update {

inline constexpr std::string_view kUpdateProbeSwitch = "--brimvale-update-probe";

enum class ProbeOutcome : std::uint8_t {
  NotAsked,      // any other command line: the application starts
  Answered,      // the line was written; the process ends with 0
  OutputFailed,  // standard output refused the line; the asker learns nothing, so this is no success
};

// True only for the program path followed by exactly the switch, compared byte for byte.
[[nodiscard]] bool is_update_probe(std::span<const std::string_view> command_line);

// The probe's answer: compact JSON with the keys in byte order, then one line feed.
[[nodiscard]] std::string update_probe_line();

// Answers the probe on file descriptor `out` when `command_line` (program path included) asks for it.
[[nodiscard]] ProbeOutcome handle_update_probe(std::span<const std::string_view> command_line, int out);

}  // namespace brimvale::update
