// The window over a session of use: the application runs the test core with a small profile on a
// display and a session bus of its own, and its page is driven through every view, one a few seconds,
// for 30 minutes by clicks on the navigation. The proportional set size (PSS) of the whole process
// tree is read every 5 minutes, with the page's web process on its own; what the page keeps must stay
// bounded: no sample may exceed the first by more than a third (`growth` is the largest sample over
// the first).
//
// Nothing reaches outside the machine: the benchmark moves itself into a user and network namespace
// of its own with only loopback up before it starts anything (the display, the bus, the application
// and its core with it), the core's ports are free loopback ports of this run, the release checks are
// off, and the profile's one node points at a closed loopback port.

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/x_display.h"
#include "support/program_run.h"
#include "tree_pss.h"
#include "window_home.h"

namespace {

using namespace std::chrono_literals;
using brimvale::testing::Environment;
using Clock = std::chrono::steady_clock;

constexpr auto kSession = 30min;
constexpr auto kSampleEvery = 5min;
constexpr auto kViewShown = 3s;
constexpr int kNavigationItems = 11;  // overview … settings; the per-program view has no entry

void write_file(const char* path, const std::string& text) {
  const int file = ::open(path, O_WRONLY | O_CLOEXEC);
  if (file < 0) return;
  (void)!::write(file, text.data(), text.size());
  ::close(file);
}

// Enters a new user and network namespace, as `unshare -rn` does, and brings loopback up there.
// Empty when it did, else why not.
std::string enter_network_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "this system refuses a network namespace";
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  const bool up = socket >= 0 && ::ioctl(socket, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(socket, SIOCSIFFLAGS, &request) == 0);
  if (socket >= 0) ::close(socket);
  return up ? "" : "loopback did not come up in the network namespace";
}

// A loopback port free at this moment.
int free_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  (void)::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  (void)::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(socket);
  return port;
}

// The window's home, with the test core as the core it runs.
struct ScratchHome : brimvale::bench::WindowHome {
  [[nodiscard]] Environment environment() const {
    Environment environment = WindowHome::environment();
    for (auto& [name, value] : environment)
      if (name == "MIHOMO_BIN") value = brimvale::testing::build_path("fake-mihomo");
    return environment;
  }
};

// Through the driver: release checks off, the language chosen (Simplified Chinese, whose navigation
// labels take one line each), free ports, the last session restored at the next start, and a pasted
// profile started and left running when the driver quits, so the window comes up with the core
// running. Empty when all of it was done, else what failed.
std::string prepare_home(const Environment& environment) {
  brimvale::testing::RunningProgram driver(brimvale::testing::ProgramLaunch{
      .path = brimvale::testing::build_path("brimvale-headless"), .err = brimvale::testing::Stream::Discarded,
      .environment = environment});
  int id = 0;
  std::string failure;
  const auto ask = [&](const std::string& command, const nlohmann::json& args) {
    const nlohmann::json request = {{"id", ++id}, {"command", command}, {"args", args}};
    driver.send_line(request.dump());
    for (auto line = driver.read_line(60s); line; line = driver.read_line(60s)) {
      const nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
      if (!answer.is_object() || answer.value("id", 0) != id) continue;
      if (!answer.contains("ok") && failure.empty()) failure = command + ": " + line->substr(0, 300);
      return answer.value("ok", nlohmann::json());
    }
    if (failure.empty()) failure = command + ": no answer";
    return nlohmann::json();
  };
  ask("save_update_preferences", {{"source", "hk"}, {"autoCheck", false}, {"autoDownload", false}});
  ask("set_app_locale", {{"preference", "zh-Hans"}});
  nlohmann::json settings = ask("get_settings", nlohmann::json::object());
  if (settings.is_object()) {
    settings["mixedPort"] = free_port();
    settings["controllerPort"] = free_port();
    settings["restoreLastSession"] = true;
    ask("update_settings", {{"settings", settings}});
  }
  ask("create_inline_profile", {{"displayName", "Soak"},
                                {"source", "mode: rule\nproxies:\n  - {name: \"HK 1\", type: socks5, server: 127.0.0.1, port: 1}\n"
                                           "proxy-groups:\n  - {name: \"Out\", type: select, proxies: [\"HK 1\"]}\n"
                                           "rules:\n  - MATCH,Out\n"}});
  ask("proxy_control_action", {{"request", {{"action", "start"}}}});
  (void)driver.finish();
  return failure;
}

// Clicks at a point of the window through the XTest extension, as a pointer would.
class Pointer {
 public:
  explicit Pointer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the display");
  }
  ~Pointer() { XCloseDisplay(display_); }
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  void click(::Window window, int x, int y) {
    int root_x = 0;
    int root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, CurrentTime);
    XFlush(display_);
    // The page sees the pointer arrive before the press, as it would from a hand.
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// The centre of navigation item `index` in the window at its own size (1180×780): the sidebar is
// 192 px wide with 14 px padding, its items 44 px high 4 px apart.
constexpr int kItemX = 96;
int item_y(int index) { return 14 + 22 + 48 * index; }

bool core_in_tree(pid_t root) {
  for (const pid_t pid : brimvale::bench::process_tree(root))
    if (brimvale::bench::process_name(pid) == "fake-mihomo") return true;
  return false;
}

void BM_PageSoak(benchmark::State& state) {
  if (const std::string refused = enter_network_namespace(); !refused.empty()) {
    state.SkipWithError(refused.c_str());
    return;
  }
  for (auto _ : state) {
    ScratchHome home;
    brimvale::testing::Xvfb display;
    brimvale::testing::SessionBus bus;
    Environment environment = home.environment();
    if (const std::string failure = prepare_home(environment); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    environment.emplace_back("DISPLAY", display.name());
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    brimvale::testing::RunningProgram app(brimvale::testing::ProgramLaunch{
        .path = brimvale::testing::build_path("brimvale"), .out = brimvale::testing::Stream::Discarded,
        .err = brimvale::testing::Stream::Discarded, .environment = environment});
    brimvale::testing::XProbe x(display.name());
    std::optional<::Window> window;
    if (!brimvale::testing::eventually([&] { return (window = x.find("Brimvale", "brimvale")) && x.viewable(*window); }, 60s)) {
      state.SkipWithError("the window did not show");
      return;
    }
    std::this_thread::sleep_for(10s);
    Pointer pointer(display.name());
    const auto started = Clock::now();
    auto next_sample = started + kSampleEvery;
    double first = 0;
    double largest = 0;
    int sample = 0;
    for (int view = 0; Clock::now() < started + kSession; view = (view + 1) % kNavigationItems) {
      pointer.click(*window, kItemX, item_y(view));
      std::this_thread::sleep_for(kViewShown);
      if (Clock::now() < next_sample) continue;
      next_sample += kSampleEvery;
      const brimvale::bench::TreePss pss = brimvale::bench::tree_pss(app.pid());
      const std::string minute = std::to_string(++sample * 5) + "min";
      state.counters["tree_" + minute + "_MB"] = pss.total_mb;
      for (const auto& [process, mb] : pss.by_process_mb) state.counters[process + "_" + minute + "_MB"] = mb;
      if (sample == 1) first = pss.total_mb;
      largest = std::max(largest, pss.total_mb);
      if (const char* shots = std::getenv("BRIMVALE_SOAK_SHOTS"))
        x.screenshot(*window, std::filesystem::path(shots) / ("soak-" + minute + ".png"));
    }
    state.counters["growth"] = first > 0 ? largest / first : 0;
    state.counters["core_running"] = core_in_tree(app.pid()) ? 1 : 0;
    ::kill(app.pid(), SIGTERM);
    (void)app.finish(10s);
  }
}
BENCHMARK(BM_PageSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
