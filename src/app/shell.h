#pragma once
// The desktop as the application sees it: windows by label, the tray, the theme, the event loop and
// the page's events. The GTK shell implements it over a real window; the headless driver records the
// calls instead. Window operations and event delivery fail silently: the frame never reports them.
//
// Threading: every call is made on the event-loop thread except `post` and `emit`, which any thread may
// call. Nothing waits for the event-loop thread.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/event_sink.h"
#include "util/result.h"

namespace brimvale::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayIconId = "main";

enum class Theme : std::uint8_t { Light, Dark, System };

struct TrayItem {
  std::string id;
  std::string label;
  bool operator==(const TrayItem&) const = default;
};

// An open-file dialog: its title and its one filter.
struct FileDialogRequest {
  std::string title;
  std::string filter_label;
  std::string filter_pattern;
};

// Why a file dialog gave no answer: the window has no native handle (the framework's text), or the
// dialog itself failed (its code).
struct FileDialogFailure {
  bool no_window = false;
  int code = 0;
  std::string text;
};

// The chosen path, or none when the user closed the dialog without a choice.
using FileChoice = std::expected<std::optional<std::string>, FileDialogFailure>;

class Shell : public EventSink {
 public:
  [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;

  // Makes the tray icon with its menu of `items`, in order; the shell's error text when it cannot.
  [[nodiscard]] virtual Result<void> create_tray(std::string_view icon_id, std::span<const TrayItem> items,
                                                 std::string_view tooltip) = 0;
  // Whether a tray host shows the tray icon at this moment (a host may come or go at any time).
  [[nodiscard]] virtual bool tray_shown() = 0;
  virtual void set_tray_item_label(std::string_view item_id, std::string_view label) = 0;
  virtual void set_tray_tooltip(std::string_view tooltip) = 0;

  // On every open window and as the application's own theme.
  virtual void set_theme(Theme theme) = 0;

  // Opens an http, https, mailto or tel address with the desktop's default handler for it, never
  // through a shell; the handler's error text when it cannot.
  [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;

  // Runs `job` on the event-loop thread later; a job posted after the loop ended is dropped.
  virtual void post(std::function<void()> job) = 0;

  // Shows an open-file dialog owned by window `label` and calls `done` once when it ends, on any
  // thread. May be called from any thread; nothing waits for the dialog but its caller.
  virtual void choose_file(std::string_view label, const FileDialogRequest& request,
                           std::function<void(FileChoice)> done) = 0;
  // Ends the event loop; the process then ends with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace brimvale::app
