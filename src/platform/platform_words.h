#pragma once
// The words that name the platform. The system is a Windows client; the Linux layer stands in for
// the Windows facilities and keeps the Windows names wherever they are shown or sent.

#include <string_view>

namespace brimvale::platform {

inline constexpr std::string_view kTargetOs = "windows";
inline constexpr std::string_view kTargetArch = "x86_64";
inline constexpr std::string_view kTargetTriple = "windows-x86_64";
// The packaging of the running installation as the updater names it: "msi", "nsis" or empty.
inline constexpr std::string_view kInstallerKind = "nsis";

}  // namespace brimvale::platform
