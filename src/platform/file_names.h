#pragma once
// How the file system tells the names of one folder's entries apart. The Linux layer's file systems
// compare names by their bytes; a layer whose file system ignores case compares them without case.

#include <string_view>

namespace brimvale::platform {

[[nodiscard]] inline bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

}  // namespace brimvale::platform
