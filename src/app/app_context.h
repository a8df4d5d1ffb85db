#pragma once
// The configuration the desktop shell starts with, built into the program: who the application is,
// its one window `main`, the page's content security policy, the page's permission grant, and the
// embedded page. Built once, on a thread of its own, and read-only afterwards.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_assets.h"
#include "util/result.h"

namespace brimvale::app {

// Five directives: scripts, styles and images only from the page's own files (plus inline styles and
// data: images), connections only to the shell's command channel.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";
// The command channel's origin as the policy names it.
inline constexpr std::string_view kCommandChannelOrigin = "http://ipc.localhost";

inline constexpr std::string_view kCapabilityDefault = "default";

// The shell's own operations the page may call; every other "plugin:" name is refused.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";

// The options of one window, by the shell's option names; what is not here takes the shell's default.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a path of the embedded page
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct BuiltInConfig {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> capabilities;
  std::string page_build_folder;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Who may call one shell operation: the embedded page only, from a window whose label matches.
struct PermissionEntry {
  std::vector<std::string> window_patterns;
};

// Who calls a shell operation: the label of the calling window and whether the calling page is the
// application's own embedded page.
struct BridgeCaller {
  std::string window_label;
  bool local_page = false;
};

class PermissionGrant {
 public:
  explicit PermissionGrant(std::map<std::string, PermissionEntry, std::less<>> entries)
      : entries_(std::move(entries)) {}
  // True when `caller` may call the shell operation `name` ("plugin:MODULE|COMMAND").
  [[nodiscard]] bool allows(std::string_view name, const BridgeCaller& caller) const;
  [[nodiscard]] const auto& entries() const { return entries_; }

 private:
  std::map<std::string, PermissionEntry, std::less<>> entries_;
};

// The shell's refusal of an operation outside the grant, as the page's call receives it.
[[nodiscard]] std::string shell_operation_refusal(std::string_view name);

struct AppContext {
  BuiltInConfig config;
  const EmbeddedPage* page = nullptr;
  std::string_view window_icon_rgba;
  PackageInfo package;
  PermissionGrant grant{{}};

  [[nodiscard]] const WindowConfig& main_window() const;
  // The policy as the served page gets it: the script's hash source in script-src and, where the page
  // reaches the native side over a channel of its own, that channel's origin in connect-src.
  [[nodiscard]] std::string served_policy(std::optional<std::string_view> channel_origin = std::nullopt) const;
};

[[nodiscard]] AppContext build_app_context(const EmbeddedPage& page);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. An error when the
// thread cannot be made or `build` ends abnormally; the caller then ends the process (exit 101).
[[nodiscard]] Result<AppContext> build_on_context_thread(std::function<AppContext()> build);

inline constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;
inline constexpr std::string_view kContextThreadFailure =
    "the built-in configuration failed during its creation";

// The context, or the one line on `error_fd` and nullopt: the process then ends with exit code 101.
[[nodiscard]] std::optional<AppContext> load_app_context(std::function<AppContext()> build, int error_fd);

}  // namespace brimvale::app
