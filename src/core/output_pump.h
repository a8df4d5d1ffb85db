#pragma once
// The reader of one output stream of the running core: every line it writes, with a level word taken
// from the line itself, handed on in the order written.
//
// The pump never stops reading before the stream ends: a reader that gave up would leave the core
// writing into a pipe nobody drains, and the core dies of the broken pipe. Bytes that are not UTF-8
// are replaced and an over-long line is cut, so neither can end the stream early.

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/unique_fd.h"

namespace brimvale::core {

inline constexpr std::size_t kPumpBufferSize = 8192;
// Longer lines keep their first bytes and lose the rest up to their line feed.
inline constexpr std::size_t kCoreLineLimit = 16 * 1024;

// Receives one line (line feed and one carriage return before it removed, valid UTF-8) and its level.
using CoreLineSink = std::function<void(std::string_view level, std::string_view line)>;

// "error" for a line holding "level=error" or "level=fatal", else "warn" for "level=warn" (so
// "level=warning" too), else "info". Case matters: the core writes these markers in lower case.
[[nodiscard]] std::string_view core_line_level(std::string_view line);

// Reads `pipe` until it ends or fails, calls `sink` once per line, then closes the pipe. Blocks in the
// read; meant for a thread of its own.
void pump_core_output(platform::UniqueFd pipe, const CoreLineSink& sink, std::size_t line_limit = kCoreLineLimit);

}  // namespace brimvale::core
