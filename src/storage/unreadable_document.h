#pragma once
// Keeps a stored document that cannot be read under a name of its own, so that a new one can take its
// place without the old bytes being lost: the user or a support request can still look at them.

#include <filesystem>
#include <string_view>

#include "platform/file_system.h"
#include "util/clock.h"
#include "util/result.h"

namespace brimvale::storage {

// The name a document is kept under: its own name, this infix and the UTC time stamp
// ("app-log-v1.json.unreadable-20261215T131450Z"), then "-2", "-3" … when that name is taken.
inline constexpr std::string_view kUnreadableInfix = ".unreadable-";

// Moves whatever is at `path` (a file, a folder, a FIFO; a link itself, unfollowed) to the first free
// kept name beside it and returns that name. Something at `path` always keeps a name: a file gets the
// second name before it loses the first, anything else is renamed. An earlier kept name is never
// replaced. A failure is the I/O error with the system's text, and leaves `path` where it was.
[[nodiscard]] Result<std::filesystem::path> keep_unreadable_document(platform::FileSystem& fs,
                                                                     const std::filesystem::path& path,
                                                                     const Clock& clock);

}  // namespace brimvale::storage
