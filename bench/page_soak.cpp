// The window over a session of use: the application runs the test core with a small profile on a
// display and a session bus of its own, and its page is driven for 30 minutes by clicks: every view a
// few seconds in turn, then the settings view's language list to the next language of a round
// through several scripts (Simplified Chinese, English, Arabic, Japanese, Russian), the window
// switching between its own size and the smallest it allows at each change of language. Every
// click lands on the element the page shows, found through the accessibility tree, so the clicks
// follow the layout where Arabic mirrors it.
//
// The proportional set size (PSS) of the whole process tree is read after the first round (the
// floor) and every 5 minutes, with its anonymous part, which other programs on the machine do not
// move, and each process's part. What the page keeps must stay bounded: `growth` and `anon_growth`
// are the largest sample after the floor over the floor.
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
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "page_elements.h"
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
constexpr auto kLanguageShown = 3s;
constexpr auto kFound = 10s;  // how long an element may take to show

// The round of languages, by the name the language list shows for each; the window starts in the first.
constexpr std::array<const char*, 5> kLanguages{"简体中文", "English", "العربية", "日本語", "Русский"};
constexpr const char* kLanguageList = "settings-language";
// The window's own size and the smallest it allows.
constexpr brimvale::testing::WindowGeometry kSizes[] = {{1180, 780}, {900, 640}};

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

// The window's home, with the test core as the core it runs, and the accessibility bridge on: the
// clicks find their elements through it, on the accessibility bus of this run's own session bus.
struct ScratchHome : brimvale::bench::WindowHome {
  [[nodiscard]] Environment environment() const {
    Environment environment = WindowHome::environment();
    for (auto& [name, value] : environment) {
      if (name == "MIHOMO_BIN") value = brimvale::testing::build_path("fake-mihomo");
      if (name == "NO_AT_BRIDGE") value = "0";
    }
    return environment;
  }
};

// Through the driver: release checks off, the language chosen (the round's first), free ports, the
// last session restored at the next start, and a pasted profile started and left running when the
// driver quits, so the window comes up with the core running. Empty when all of it was done, else
// what failed.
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
  ask("set_app_locale", {{"preference", "zh-Hans"}});  // kLanguages[0]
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

// Clicks at a point of the window or the screen through the XTest extension, as a pointer would, and
// resizes the window as a window manager would.
class Desk {
 public:
  explicit Desk(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the display");
  }
  ~Desk() { XCloseDisplay(display_); }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  void click(::Window window, const brimvale::bench::Box& box) {
    int root_x = 0;
    int root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), box.centre_x(), box.centre_y(), &root_x,
                          &root_y, &child);
    click_screen(brimvale::bench::Box{root_x, root_y, 1, 1});
  }

  void click_screen(const brimvale::bench::Box& box) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), box.centre_x(), box.centre_y(), CurrentTime);
    XFlush(display_);
    // The page sees the pointer arrive before the press, as it would from a hand.
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  void resize(::Window window, const brimvale::testing::WindowGeometry& size) {
    XResizeWindow(display_, window, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    XFlush(display_);
  }

 private:
  Display* display_;
};

// What the session did, for its counters.
struct Session {
  int views = 0;
  int switches = 0;  // languages the list showed as chosen afterwards
  int misses = 0;    // clicks whose element did not show in time
};

// The navigation's buttons once the page shows them.
std::vector<brimvale::bench::Box> navigation(brimvale::bench::PageElements& page) {
  std::vector<brimvale::bench::Box> buttons;
  (void)brimvale::testing::eventually([&] { return !(buttons = page.navigation_buttons()).empty(); }, kFound);
  return buttons;
}

// Every view in turn, through its navigation button, found again for each click (a language moves them).
void visit_views(brimvale::bench::PageElements& page, Desk& desk, ::Window window, Session& session) {
  const std::size_t count = navigation(page).size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<brimvale::bench::Box> buttons = navigation(page);
    if (i >= buttons.size()) {
      ++session.misses;
      continue;
    }
    desk.click(window, buttons[i]);
    ++session.views;
    std::this_thread::sleep_for(kViewShown);
  }
}

// Opens the settings view (the navigation's last button), then its language list, and picks `language`.
void choose_language(brimvale::bench::PageElements& page, Desk& desk, ::Window window, const std::string& language,
                     Session& session) {
  const std::vector<brimvale::bench::Box> buttons = navigation(page);
  if (buttons.empty()) {
    ++session.misses;
    return;
  }
  desk.click(window, buttons.back());
  std::optional<brimvale::bench::Box> list;
  if (!brimvale::testing::eventually([&] { return (list = page.by_id(kLanguageList)).has_value(); }, kFound)) {
    ++session.misses;
    return;
  }
  desk.click(window, *list);
  std::optional<brimvale::bench::Box> item;
  if (!brimvale::testing::eventually([&] { return (item = page.popup_item(language)).has_value(); }, kFound)) {
    ++session.misses;
    return;
  }
  desk.click_screen(*item);
  const bool chosen = brimvale::testing::eventually([&] { return page.chosen_option(kLanguageList) == language; }, kFound);
  if (chosen) ++session.switches;
  else ++session.misses;
  std::this_thread::sleep_for(kLanguageShown);
}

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
    brimvale::bench::PageElements page(bus.address(), "brimvale");
    Desk desk(display.name());
    Session session;
    if (navigation(page).empty()) {
      state.SkipWithError("the accessibility tree shows no navigation");
      return;
    }
    const auto started = Clock::now();
    std::optional<Clock::time_point> next_sample;
    brimvale::bench::TreePss floor;
    double largest = 0;
    double largest_anonymous = 0;
    const auto sample = [&](const std::string& when) {
      const brimvale::bench::TreePss pss = brimvale::bench::tree_pss(app.pid());
      state.counters["tree_" + when + "_MB"] = pss.total_mb;
      state.counters["tree_anon_" + when + "_MB"] = pss.anonymous_mb;
      for (const auto& [process, mb] : pss.by_process_mb) state.counters[process + "_" + when + "_MB"] = mb;
      if (const char* shots = std::getenv("BRIMVALE_SOAK_SHOTS"))
        x.screenshot(*window, std::filesystem::path(shots) / ("soak-" + when + ".png"));
      return pss;
    };
    for (int round = 0; Clock::now() < started + kSession; ++round) {
      for (std::size_t step = 0; step < kLanguages.size() && Clock::now() < started + kSession; ++step) {
        visit_views(page, desk, *window, session);
        desk.resize(*window, kSizes[(round * kLanguages.size() + step + 1) % std::size(kSizes)]);
        choose_language(page, desk, *window, kLanguages[(step + 1) % kLanguages.size()], session);
        if (next_sample && Clock::now() >= *next_sample) {
          const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count());
          const brimvale::bench::TreePss pss = sample(std::to_string(minute) + "min");
          largest = std::max(largest, pss.total_mb);
          largest_anonymous = std::max(largest_anonymous, pss.anonymous_mb);
          *next_sample += kSampleEvery;
        }
      }
      if (round == 0) {
        floor = sample("first_round");
        state.counters["first_round_s"] =
            std::chrono::duration_cast<std::chrono::duration<double>>(Clock::now() - started).count();
        next_sample = started + kSampleEvery;
      }
    }
    state.counters["growth"] = floor.total_mb > 0 ? largest / floor.total_mb : 0;
    state.counters["anon_growth"] = floor.anonymous_mb > 0 ? largest_anonymous / floor.anonymous_mb : 0;
    state.counters["views_shown"] = session.views;
    state.counters["language_switches"] = session.switches;
    state.counters["missed_clicks"] = session.misses;
    state.counters["core_running"] = core_in_tree(app.pid()) ? 1 : 0;
    ::kill(app.pid(), SIGTERM);
    (void)app.finish(10s);
  }
}
BENCHMARK(BM_PageSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
