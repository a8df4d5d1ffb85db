// How soon the window shows its first view, beside how soon a blank WebKitGTK window draws at all: the
// benchmarks' own `blank-window` (one web view made as the application makes its own, showing an
// empty page of one colour) and the application, started in turn, each on a display, a session bus
// and a home of its own, several times. A start is timed from the moment the program is started to
// the first frame that shows, for the blank window, its page's colour over the window, and for the
// application, its first view: the page reveals the application only once its language is applied,
// so the first frame with text in it is the view in the user's language. The application runs in
// English (translated from the catalogs) and in Simplified Chinese (the source texts).
//
// Counters: each window's median and fastest time in milliseconds, and `en_over_blank` and
// `zh_over_blank`, the medians' ratios. Nothing reaches outside the machine; no core is configured.

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "shell/x_display.h"
#include "support/program_run.h"
#include "window_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 7;  // of each window
constexpr auto kLimit = 60s;
constexpr unsigned long kBlankColour = 0x2060a0;  // the blank page's background
constexpr int kStride = 4;                         // every fourth pixel of every fourth row
constexpr std::size_t kViewColours = 16;           // text, borders and icons: the view is drawn

// What the window shows, read from a grid of its pixels.
struct Frame {
  std::size_t colours = 0;
  double share_of_blank = 0;  // the part of the pixels in the blank page's colour
};

class Screen {
 public:
  explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the display");
  }
  ~Screen() { XCloseDisplay(display_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  [[nodiscard]] std::optional<Frame> frame(::Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    std::unordered_set<unsigned long> colours;
    std::size_t blank = 0;
    std::size_t all = 0;
    for (int y = 0; y < attributes.height; y += kStride)
      for (int x = 0; x < attributes.width; x += kStride) {
        const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
        colours.insert(pixel);
        blank += pixel == kBlankColour ? 1 : 0;
        ++all;
      }
    XDestroyImage(image);
    return Frame{colours.size(), all == 0 ? 0.0 : static_cast<double>(blank) / static_cast<double>(all)};
  }

 private:
  Display* display_;
};

struct Window {
  const char* program;
  const char* title;
  const char* language;  // of the application's home
  bool (*drawn)(const Frame&);
};

bool blank_drawn(const Frame& frame) { return frame.share_of_blank > 0.9; }
bool view_drawn(const Frame& frame) { return frame.colours > kViewColours; }

// One start: the time to the window's first frame of what it shows, or nothing when it never came.
std::optional<double> first_frame_ms(const Window& kind) {
  brimvale::bench::WindowHome home;
  brimvale::testing::Xvfb display;
  brimvale::testing::SessionBus bus;
  brimvale::testing::Environment environment = home.environment();
  brimvale::bench::prepare_window_home(environment, kind.language);
  environment.emplace_back("DISPLAY", display.name());
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  brimvale::testing::XProbe x(display.name());
  Screen screen(display.name());
  const auto started = Clock::now();
  brimvale::testing::RunningProgram program(brimvale::testing::ProgramLaunch{
      .path = brimvale::testing::build_path(kind.program), .out = brimvale::testing::Stream::Discarded,
      .err = brimvale::testing::Stream::Discarded, .environment = environment});
  std::optional<double> elapsed;
  std::optional<::Window> window;
  while (Clock::now() < started + kLimit) {
    if (!window) window = x.find(kind.title, kind.program);
    const auto frame = window ? screen.frame(*window) : std::nullopt;
    if (frame && kind.drawn(*frame)) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(program.pid(), SIGTERM);
  (void)program.finish(10s);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_FirstFrameBesideBlank(benchmark::State& state) {
  const Window windows[] = {
      {"blank-window", "Blank", "en", blank_drawn},
      {"brimvale", "Brimvale", "en", view_drawn},
      {"brimvale", "Brimvale", "zh-Hans", view_drawn},
  };
  const char* names[] = {"blank", "en", "zh"};
  for (auto _ : state) {
    std::vector<double> times[std::size(windows)];
    // In turn, the order turning each round, so a machine that grows busier weighs on each alike.
    for (int round = 0; round < kStarts; ++round) {
      for (std::size_t i = 0; i < std::size(windows); ++i) {
        const std::size_t which = (i + static_cast<std::size_t>(round)) % std::size(windows);
        const auto elapsed = first_frame_ms(windows[which]);
        if (!elapsed) {
          state.SkipWithError((std::string(names[which]) + ": no first frame").c_str());
          return;
        }
        times[which].push_back(*elapsed);
      }
    }
    for (std::size_t i = 0; i < std::size(windows); ++i) {
      state.counters[std::string(names[i]) + "_median_ms"] = median(times[i]);
      state.counters[std::string(names[i]) + "_fastest_ms"] = *std::min_element(times[i].begin(), times[i].end());
    }
    state.counters["en_over_blank"] = median(times[1]) / median(times[0]);
    state.counters["zh_over_blank"] = median(times[2]) / median(times[0]);
  }
}
BENCHMARK(BM_FirstFrameBesideBlank)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
