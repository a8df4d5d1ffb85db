/*
 * Starts private Xvfb and dbus-daemon processes for tests and reads the windows of a display over
 * an Xlib connection of its own. Both servers go through one helper that forks, waits on a pipe
 * for the line naming the server and hands back the pid, which the destructor later uses to end
 * the process group. A probe is opened on the name a running Xvfb gives and has to be destroyed
 * before that server, since Xlib ends the process when its connection breaks. A window that cannot
 * be read gives an empty, false or zero answer, except in screenshot(), which throws.
 */
#include "shell/x_display.h"
#include "support/build_paths.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brimvale::testing {

namespace {

// A loaded machine may take a while to start a server; one that says nothing for this long has failed.
constexpr int kServerStartLimitMs = 30'000;

// Starts a server that writes its one line of address to its stdout: the child and that line.
std::pair<pid_t, std::string> start_reporting_server(std::vector<std::string> argv) {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server ends with the test, however the test ends, in a group of its own so what it starts
    // ends with it; and it keeps none of the test's outputs, which the test's runner waits on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    // The pointers borrow the strings in argv, which live until exec replaces the process; execvp
    // finds the end of the list by the closing null.
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  pollfd ready{fds[0], POLLIN, 0};
  while (::poll(&ready, 1, kServerStartLimitMs) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  // c still holds the last byte read, so a line cut off before its newline fails just as an empty
  // one does. A failed exec ends here too, with nothing written.
  if (line.empty() || c != '\n') {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not start");
  }
  return {pid, line};
}

// Signals the whole group but reaps just the server, blocking until it exits. Without the guard,
// -1 would turn into kill(1) and 0 would signal the test's own group.
void stop_server(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

Xvfb::Xvfb() {
  // Descriptor 1 is the pipe, so Xvfb writes the number it picked there: a line of 99 gives the
  // name :99. With -noreset the server keeps its state when the last client disconnects.
  auto [pid, number] = start_reporting_server(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"});
  pid_ = pid;
  name_ = ":" + number;
}

Xvfb::~Xvfb() { stop_server(pid_); }

SessionBus::SessionBus() {
  // With --nofork the daemon stays the direct child, so the pid kept here is the one to signal and
  // reap.
  auto [pid, address] = start_reporting_server({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  pid_ = pid;
  address_ = address;
}

SessionBus::~SessionBus() { stop_server(pid_); }

// A throw here skips the destructor, so XCloseDisplay gets no null. The error handler is
// process-wide: it also replaces Xlib's default, which exits, for other connections in the test.
XProbe::XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  // A window can go between listing it and reading it: that read then fails, and the probe goes on.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XProbe::~XProbe() { XCloseDisplay(display_); }

// Looks at direct children of the root. best_area starts at 0, so a window that vanished and reads
// as 0 by 0 cannot win, and of two equal areas the first listed stays.
std::optional<::Window> XProbe::find(const std::string& title, const std::string& instance) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<::Window> best;
  int best_area = 0;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    XClassHint hint{};
    const bool named = XFetchName(display_, children[i], &name) != 0 && name != nullptr && title == name;
    if (name != nullptr) XFree(name);
    if (!named || XGetClassHint(display_, children[i], &hint) == 0) continue;
    // The comparison comes before the frees because XGetClassHint hands both strings over to the
    // caller.
    const bool ours = hint.res_name != nullptr && instance == hint.res_name;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    const WindowGeometry size = geometry(children[i]);
    if (ours && size.width * size.height > best_area) {
      best = children[i];
      best_area = size.width * size.height;
    }
  }
  if (children != nullptr) XFree(children);
  return best;
}

// IsViewable needs the ancestors mapped as well, so a mapped window inside an unmapped one gives
// false.
bool XProbe::viewable(::Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

WindowGeometry XProbe::geometry(::Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
  return {attributes.width, attributes.height};
}

std::optional<WindowGeometry> XProbe::min_size(::Window window) {
  XSizeHints hints{};
  long supplied = 0;
  // Without PMinSize the minimum fields carry no request, so such hints count as no minimum rather
  // than as 0 by 0.
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) return std::nullopt;
  return WindowGeometry{hints.min_width, hints.min_height};
}

bool XProbe::focused(::Window window) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  // Climbs from the focused window through its parents until it meets the wanted one or a
  // top-level window. None and PointerRoot are special focus values, not windows to query.
  while (focus != 0 && focus != PointerRoot) {
    if (focus == window) return true;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

// With an empty event mask the message goes to the client that created the window, which decides
// whether to close. No reply is awaited, so the flush is what sends it out.
void XProbe::request_close(::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

void XProbe::screenshot(::Window window, const std::filesystem::path& png) {
  const WindowGeometry size = geometry(window);
  // The X server refuses this for a window that is not viewable, and the null image then becomes
  // the exception.
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(size.width),
                            static_cast<unsigned>(size.height), AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("cannot read the window's image");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Rows are stride bytes apart, which may be more than width * 4: with a stride of 40, x = 3 and
  // y = 2 land at byte 92. Both sides hold a pixel as one 32-bit value, so it is copied unchanged.
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y));
      std::memcpy(pixels + y * stride + x * 4, &pixel, 4);
    }
  // Cairo has to be told that its pixels were written directly before it uses the surface again.
  cairo_surface_mark_dirty(surface);
  std::filesystem::create_directories(png.parent_path());
  cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  XDestroyImage(image);
}

// Counts distinct raw pixel values. An unreadable window gives 0 instead of throwing, so a caller
// can poll this while the window comes up.
std::size_t XProbe::colour_count(::Window window) {
  const WindowGeometry size = geometry(window);
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(size.width),
                            static_cast<unsigned>(size.height), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size();
}

std::filesystem::path artifact_folder() { return std::filesystem::path(brimvale::test::build_dir()) / "test-artifacts"; }

}  // namespace brimvale::testing
