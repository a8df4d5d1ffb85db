/*
 * Turns shell calls into bookkeeping: a window or tray call such as show_window locks mutex_, adds
 * a ShellCall through record and then changes the kept state, which the getters copy out. Jobs go
 * another way: post queues them, run takes them off one at a time and calls them with the mutex
 * released, and exit sets the code that ends run. Because the mutex is free by then, a job may
 * itself post, emit or exit without deadlock.
 */
#include "app/recording_shell.h"

#include <utility>

#include "util/json_write.h"

namespace brimvale::app {

namespace {

std::string_view theme_word(Theme theme) {
  switch (theme) {
    case Theme::Light:
      return "light";
    case Theme::Dark:
      return "dark";
    case Theme::System:
      return "system";
  }
  // Reached only by a value outside the cases above; with no default case, a compiler can warn
  // about an enumerator that lacks its word.
  return "system";
}

}  // namespace

nlohmann::ordered_json to_json_value(const ShellCall& call) {
  nlohmann::ordered_json value;
  value["call"] = call.operation;
  value["args"] = call.arguments;
  return value;
}

RecordingShell::RecordingShell(EventSink& events, std::optional<std::filesystem::path> journal) : events_(events) {
  windows_.emplace(kMainWindowLabel, RecordedWindow{});
  // The journal is test tooling: when it cannot be opened the calls are still kept in memory.
  if (journal) journal_ = std::fopen(journal->c_str(), "ae");
}

RecordingShell::~RecordingShell() {
  if (journal_ != nullptr) std::fclose(journal_);
}

// Takes no lock itself: callers such as on_window already hold mutex_, and one thread must not
// lock a std::mutex twice.
void RecordingShell::record(std::string operation, std::vector<std::string> arguments) {
  ShellCall call{std::move(operation), std::move(arguments)};
  if (journal_ != nullptr) {
    const std::string line = to_compact_json(to_json_value(call)) + "\n";
    std::fputs(line.c_str(), journal_);
    // Flushed line by line, so what was recorded has left the process's buffer should the process
    // die later.
    std::fflush(journal_);
  }
  calls_.push_back(std::move(call));
}

void RecordingShell::on_window(std::string_view operation, std::string_view label,
                               void (*change)(RecordedWindow&)) {
  const std::scoped_lock lock(mutex_);
  record(std::string(operation), {std::string(label)});
  // A call for an unknown label is still recorded and then changes nothing; only the constructor
  // adds windows.
  const auto found = windows_.find(label);
  if (found != windows_.end()) change(found->second);
}

bool RecordingShell::has_window(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  return windows_.contains(label);
}

void RecordingShell::show_window(std::string_view label) {
  on_window("show_window", label, [](RecordedWindow& window) { window.visible = true; });
}

void RecordingShell::hide_window(std::string_view label) {
  on_window("hide_window", label, [](RecordedWindow& window) {
    window.visible = false;
    window.focused = false;
  });
}

void RecordingShell::unminimize_window(std::string_view label) {
  on_window("unminimize_window", label, [](RecordedWindow& window) { window.minimized = false; });
}

// show_window does not clear minimized, so a minimised window needs unminimize_window before this
// has an effect. On the fresh main window, still hidden, it leaves focused false.
void RecordingShell::focus_window(std::string_view label) {
  // A window manager gives the focus only to a window that is on screen.
  on_window("focus_window", label,
            [](RecordedWindow& window) { window.focused = window.visible && !window.minimized; });
}

void RecordingShell::minimize_window(std::string_view label) {
  const std::scoped_lock lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return;
  found->second.minimized = true;
  found->second.focused = false;
}

Result<void> RecordingShell::create_tray(std::string_view icon_id, std::span<const TrayItem> items,
                                         std::string_view tooltip) {
  const std::scoped_lock lock(mutex_);
  // The recorded arguments are the icon, the tooltip, then an id and a label for each item, so two
  // items make 2 + 2 * 2 = 6 texts.
  std::vector<std::string> arguments{std::string(icon_id), std::string(tooltip)};
  for (const TrayItem& item : items) {
    arguments.push_back(item.id);
    arguments.push_back(item.label);
  }
  record("create_tray", std::move(arguments));
  tray_.assign(items.begin(), items.end());
  return {};
}

bool RecordingShell::tray_shown() {
  const std::scoped_lock lock(mutex_);
  return tray_shown_;
}

void RecordingShell::set_tray_shown(bool shown) {
  const std::scoped_lock lock(mutex_);
  tray_shown_ = shown;
}

void RecordingShell::set_tray_item_label(std::string_view item_id, std::string_view label) {
  const std::scoped_lock lock(mutex_);
  record("set_tray_item_label", {std::string(item_id), std::string(label)});
  for (TrayItem& item : tray_) {
    if (item.id == item_id) item.label = label;
  }
}

// The text is kept only in the recorded call; there is no tooltip state to read back.
void RecordingShell::set_tray_tooltip(std::string_view tooltip) {
  const std::scoped_lock lock(mutex_);
  record("set_tray_tooltip", {std::string(tooltip)});
}

void RecordingShell::set_theme(Theme theme) {
  const std::scoped_lock lock(mutex_);
  record("set_theme", {std::string(theme_word(theme))});
}

Result<void> RecordingShell::open_url(std::string_view url) {
  const std::scoped_lock lock(mutex_);
  record("open_url", {std::string(url)});
  return {};
}

void RecordingShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  {
    const std::scoped_lock lock(mutex_);
    record("emit", {std::string(name), to_compact_json(payload)});
  }
  // Outside the lock, so the sink may call back into the shell; two threads that emit together may
  // therefore reach the sink in another order than calls_ shows.
  events_.emit(name, payload);
}

void RecordingShell::post(std::function<void()> job) {
  const std::scoped_lock lock(mutex_);
  // Jobs posted after exit are dropped, since run no longer takes anything from the queue.
  if (exit_code_) return;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void RecordingShell::choose_file(std::string_view label, const FileDialogRequest& request,
                                 std::function<void(FileChoice)> done) {
  record("choose_file", {std::string(label), request.title});
  done(std::unexpected(FileDialogFailure{.no_window = true, .code = 0, .text = std::string(kNoNativeWindowText)}));
}

void RecordingShell::exit(int code) {
  const std::scoped_lock lock(mutex_);
  record("exit", {std::to_string(code)});
  // The first exit code wins: exit(0) followed by exit(3) is recorded twice, yet run returns 0.
  if (exit_code_) return;
  exit_code_ = code;
  jobs_.clear();
  wake_.notify_one();
}

int RecordingShell::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return exit_code_.has_value() || !jobs_.empty(); });
    // Tested before the queue, so a job that calls exit is the last one this loop runs, and
    // calling run after exit returns the code at once.
    if (exit_code_) return *exit_code_;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::vector<ShellCall> RecordingShell::calls() const {
  const std::scoped_lock lock(mutex_);
  return calls_;
}

std::optional<RecordedWindow> RecordingShell::window(std::string_view label) const {
  const std::scoped_lock lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<TrayItem> RecordingShell::tray_items() const {
  const std::scoped_lock lock(mutex_);
  return tray_;
}

std::optional<int> RecordingShell::exit_code() const {
  const std::scoped_lock lock(mutex_);
  return exit_code_;
}

}  // namespace brimvale::app
