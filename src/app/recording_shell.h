#pragma once
// A shell without a desktop: it keeps the window and tray state it is told about, records every call
// in order, hands events on to another sink (the headless driver's output), and runs posted jobs on
// the thread that calls `run` until `exit` is called.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"

namespace brimvale::app {

// One recorded call: the operation's name and its arguments as texts.
struct ShellCall {
  std::string operation;
  std::vector<std::string> arguments;
  bool operator==(const ShellCall&) const = default;
};

// {"call": OPERATION, "args": [ARGUMENT...]}
[[nodiscard]] nlohmann::ordered_json to_json_value(const ShellCall& call);

struct RecordedWindow {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

inline constexpr std::string_view kNoNativeWindowText = "the headless shell has no native window";

class RecordingShell final : public Shell {
 public:
  // `events` receives every emitted event. The window `main` exists from the start, hidden. With
  // `journal`, each call is also appended to that file as one JSON line the moment it is made.
  explicit RecordingShell(EventSink& events, std::optional<std::filesystem::path> journal = std::nullopt);
  ~RecordingShell() override;

  bool has_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  Result<void> create_tray(std::string_view icon_id, std::span<const TrayItem> items,
                           std::string_view tooltip) override;
  // True unless the desktop stand-in below says otherwise; not recorded.
  bool tray_shown() override;
  void set_tray_item_label(std::string_view item_id, std::string_view label) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  void set_theme(Theme theme) override;
  Result<void> open_url(std::string_view url) override;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  void post(std::function<void()> job) override;
  // The recording has no native window: every dialog ends at once with kNoNativeWindowText.
  void choose_file(std::string_view label, const FileDialogRequest& request,
                   std::function<void(FileChoice)> done) override;
  void exit(int code) override;

  // Runs posted jobs on this thread until `exit`; its code.
  [[nodiscard]] int run();

  // Stands in for the desktop: a window is minimised by the user; a tray host comes or goes.
  void minimize_window(std::string_view label);
  void set_tray_shown(bool shown);

  [[nodiscard]] std::vector<ShellCall> calls() const;
  [[nodiscard]] std::optional<RecordedWindow> window(std::string_view label) const;
  [[nodiscard]] std::vector<TrayItem> tray_items() const;
  [[nodiscard]] std::optional<int> exit_code() const;

 private:
  void record(std::string operation, std::vector<std::string> arguments);
  void on_window(std::string_view operation, std::string_view label, void (*change)(RecordedWindow&));

  EventSink& events_;
  // Guards every field below; never held while a job or an event sink runs.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::FILE* journal_ = nullptr;
  std::vector<ShellCall> calls_;
  std::map<std::string, RecordedWindow, std::less<>> windows_;
  std::vector<TrayItem> tray_;
  bool tray_shown_ = true;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
};

}  // namespace brimvale::app
