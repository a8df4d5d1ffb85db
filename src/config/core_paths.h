#pragma once
// Where a path the core will open leads. The core joins a relative path to its home and cleans it
// lexically (`../x` leaves the home, `~` is no home folder), keeps an absolute one as written, and
// the kernel then follows every link on the way; the core's own check of provider paths follows none.
// So a path is judged by where its links lead: into the data folder (which holds the controller
// secret), or through /proc, whose links (`/proc/self/cwd`, `/proc/self/root`, `/dev/fd` on the way
// to `/proc/self/fd`) reach any file by another name.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/effective.h"

namespace brimvale::profiles {

enum class PathReach : std::uint8_t { Elsewhere, DataFolder, Proc };

// `path` as the core resolves it against `home`, before any link is followed.
[[nodiscard]] std::filesystem::path resolve_core_path(std::string_view path, const std::filesystem::path& home);

// Where `path` leads for a core in `home`: Proc when it names /proc or one of its links passes
// through it; DataFolder when the path, or the folder its links lead to, is the data folder or lies
// inside it (the data folder found by its identity on the disk, and by name where it does not exist);
// Elsewhere otherwise. Links are followed as far as the path exists.
[[nodiscard]] PathReach core_path_reach(std::string_view path, const CoreHome& home);

}  // namespace brimvale::profiles
