#pragma once
// The pure rules of bindings and launch paths: which bindings are well formed, which relative paths
// stay inside a package, the form in which two launch paths are compared, and a working directory
// relative to a package folder. Nothing here touches the file system.

#include <optional>
#include <string>
#include <string_view>

#include "records/program_proxy.h"

namespace brimvale::program_proxy {

inline constexpr std::size_t kMaxPathBytes = 32760;

[[nodiscard]] bool is_valid_windows_binding(const WindowsBinding& binding);
[[nodiscard]] bool is_valid_desktop_binding(const DesktopBinding& binding);

// A path of components that are neither empty, "." nor "..", nor end with a dot or a space, with no
// leading separator and none of the characters a Windows file name refuses.
[[nodiscard]] bool is_safe_relative_path(std::string_view text);

// The comparison form of a launch path: without "\\?\" prefixes, backslashes only, no trailing
// separator, fully lower-cased (Unicode). Equal forms name the same entry.
[[nodiscard]] std::string normalize_launch_path(std::string_view path);

// `text` fully lower-cased (Unicode).
[[nodiscard]] std::string lower_case_text(std::string_view text);

// `path` below `root`, in the path's own letter case with backslashes; none for the root itself, a
// path outside it, or a rest that is not a safe relative path.
[[nodiscard]] std::optional<std::string> relative_path_within_root(std::string_view root, std::string_view path);

// The application user model id of a packaged application: family, "!", application id.
[[nodiscard]] std::string application_user_model_id(const WindowsBinding& binding);

}  // namespace brimvale::program_proxy
