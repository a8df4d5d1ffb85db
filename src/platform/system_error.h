#pragma once
// A failed operating-system call, kept as its error number so callers can tell "missing" apart from
// every other failure, and turned into the application's I/O error where it leaves the platform layer.

#include <expected>
#include <string>
#include <type_traits>

#include "util/result.h"

namespace brimvale::platform {

struct SystemError {
  int code = 0;

  // The system's message followed by " (os error {code})": the text of every I/O error.
  [[nodiscard]] std::string text() const;

  // Only "no such entry" and "a component is not a folder" mean missing. Anything else (a denied
  // read, a failing disk) is an error: treating it as missing would replace stored data by defaults.
  [[nodiscard]] bool is_missing() const;

  bool operator==(const SystemError&) const = default;
};

template <typename T>
using SysResult = std::expected<T, SystemError>;

// The I/O error whose text is the system's text.
[[nodiscard]] AppError io_error(const SystemError& error);

// `result` with a system failure turned into the I/O error, for use with TRY.
template <typename T>
[[nodiscard]] Result<T> io_result(SysResult<T> result) {
  if (!result) return fail(io_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace brimvale::platform
