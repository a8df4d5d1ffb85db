#pragma once
// A display of the test's own (Xvfb on a free number) and what a test reads of the windows on it.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace brimvale::testing {

class Xvfb {
 public:
  // Starts Xvfb on a display number it finds free; throws when it cannot.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A session bus of the test's own (dbus-daemon), as a desktop session has one.
class SessionBus {
 public:
  SessionBus();  // throws when it cannot start
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct WindowGeometry {
  int width = 0;
  int height = 0;
};

class XProbe {
 public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // The largest top-level window titled `title` of the WM_CLASS `instance`, mapped or not.
  [[nodiscard]] std::optional<::Window> find(const std::string& title, const std::string& instance);
  [[nodiscard]] bool viewable(::Window window);
  [[nodiscard]] WindowGeometry geometry(::Window window);
  // The minimum size the window asks of the window manager.
  [[nodiscard]] std::optional<WindowGeometry> min_size(::Window window);
  // True when the keyboard focus is on the window or inside it.
  [[nodiscard]] bool focused(::Window window);
  // Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
  void request_close(::Window window);
  // Writes what the window shows as a PNG.
  void screenshot(::Window window, const std::filesystem::path& png);
  // How many different colours the window shows: one while nothing is drawn in it.
  [[nodiscard]] std::size_t colour_count(::Window window);

 private:
  Display* display_ = nullptr;
};

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(50'000);
  }
  return true;
}

// Where tests keep what a person may look at afterwards.
[[nodiscard]] std::filesystem::path artifact_folder();

}  // namespace brimvale::testing
