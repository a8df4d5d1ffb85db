#pragma once
// Writing to a file descriptor without stdio buffering in between.

#include <string_view>

namespace brimvale::platform {

// Writes every byte of `bytes` (retrying short writes and interruptions); false once the descriptor refuses.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace brimvale::platform
