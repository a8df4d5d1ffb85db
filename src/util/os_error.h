#pragma once
// The text of an operating-system failure as the system reports it to users and logs.

#include <string>

namespace brimvale {

// The system's message for `code` (an errno value) followed by " (os error {code})",
// for example "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int code);

}  // namespace brimvale
