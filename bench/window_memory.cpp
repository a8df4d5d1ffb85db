// The application's memory at rest: the proportional set size (PSS) of its whole process tree (the
// native process, the page's web process and the network process) on a display of its own, 10 s and
// 60 s after the start with the window shown and 10 s after the window was closed into the tray;
// beside it the same for the headless driver, which has no window. Each figure comes with its
// anonymous part, which other programs on the machine do not change, and with each process's part.
//
// The floor is a blank window (the benchmarks' own `blank-window`: one web view made as the
// application makes its own, showing an empty page), measured the same way in the same run just
// before the application: `blank_shown_*` are its figures, and `over_blank` and `anon_over_blank`
// the application's tree at rest (shown, 60 s) over the blank one's.
//
// Each pass starts its own Xvfb and session bus, with a tray host of the bench's own on it as a
// desktop's panel would be, so the closed window goes into the tray and the figures after the close
// are the living tree's; nothing reaches outside the machine. No core is configured, so neither tree
// holds one.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "shell/x_display.h"
#include "support/program_run.h"
#include "tree_pss.h"
#include "window_home.h"

namespace {

using namespace std::chrono_literals;
using brimvale::testing::Environment;
using Clock = std::chrono::steady_clock;
using brimvale::bench::process_tree;
using brimvale::bench::tree_pss;
using brimvale::bench::TreePss;

constexpr auto kWindowShows = 60s;

// The tree's footprint in megabytes: every physical page a process of the tree maps, counted once.
// It is what the tree's PSS comes to while no program outside it maps the same library pages, so it
// holds still where the PSS moves with what else runs on the machine. Reading page frame numbers
// takes root in the machine's own user namespace (inside `unshare -rn` every present page reads
// frame 0): without them there is no figure, rather than a figure of 0.
std::optional<double> tree_footprint_mb(pid_t root) {
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames;
  for (const pid_t pid : process_tree(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const int pagemap = ::open((folder + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0 && errno == ENOENT) continue;  // the process has ended since the tree was listed
    if (pagemap < 0) return std::nullopt;
    std::ifstream smaps(folder + "/smaps");
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::vector<std::uint64_t> entries;
    for (std::string line; std::getline(smaps, line);) {
      std::uintptr_t from = 0;
      std::uintptr_t to = 0;
      if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 && line.find(' ') > line.find('-')) {
        start = from, end = to;
        continue;
      }
      // Only the mappings that hold pages are read: the web process reserves tens of gigabytes.
      if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) continue;
      entries.resize((end - start) / static_cast<std::uintptr_t>(page));
      const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
      if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
                  static_cast<off_t>(start / static_cast<std::uintptr_t>(page) * sizeof(std::uint64_t))) != bytes)
        continue;
      for (const std::uint64_t entry : entries) {
        if ((entry & kPresent) == 0) continue;
        if ((entry & kFrameMask) == 0) {
          ::close(pagemap);
          return std::nullopt;
        }
        frames.insert(entry & kFrameMask);
      }
    }
    ::close(pagemap);
  }
  return static_cast<double>(frames.size()) * static_cast<double>(page) / 1e6;
}

// False, with the run marked failed, when a figure cannot be read.
[[nodiscard]] bool count_pss(benchmark::State& state, const std::string& name, pid_t root) {
  const std::optional<double> footprint = tree_footprint_mb(root);
  if (!footprint) {
    state.SkipWithError((name + ": the page frame numbers cannot be read (they take root outside a user namespace)").c_str());
    return false;
  }
  const TreePss pss = tree_pss(root);
  state.counters[name + "_footprint_MB"] = *footprint;
  state.counters[name + "_MB"] = pss.total_mb;
  state.counters[name + "_anon_MB"] = pss.anonymous_mb;
  for (const auto& [process, mb] : pss.by_process_mb) state.counters[name + "_" + process + "_MB"] = mb;
  return true;
}

using ScratchHome = brimvale::bench::WindowHome;

// A StatusNotifierWatcher on a connection and a thread of its own: it takes every item's registration
// and says that a host shows them, as a desktop's panel does.
class TrayHost {
 public:
  explicit TrayHost(const std::string& bus_address)
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<bool> ready;
    std::future<bool> serving = ready.get_future();
    thread_ = std::thread([this, bus_address, &ready] {
      g_main_context_push_thread_default(context_);
      const bool owned = serve(bus_address);
      ready.set_value(owned);
      if (owned) g_main_loop_run(loop_);
      if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
      if (node_ != nullptr) g_dbus_node_info_unref(node_);
      if (bus_ != nullptr) g_dbus_connection_close_sync(bus_, nullptr, nullptr), g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    serving_ = serving.get();
  }
  ~TrayHost() {
    // Run by the loop itself, so a quit can never come before the loop runs.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; }, loop_,
        nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the host holds the watcher's name on the bus.
  [[nodiscard]] bool serving() const { return serving_; }

 private:
  bool serve(const std::string& bus_address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return false;
    static constexpr const char* kIntrospection = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      </interface></node>)";
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                      nullptr, nullptr, nullptr);
    if (registration_ == 0) return false;
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    guint32 result = 0;
    if (owned != nullptr) g_variant_get(owned, "(u)", &result), g_variant_unref(owned);
    return result == 1;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool serving_ = false;
  std::thread thread_;
};

void sleep_until(Clock::time_point when) { std::this_thread::sleep_until(when); }

// Whether the process runs: there and not a zombie that ended and waits to be reaped.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

void stop(brimvale::testing::RunningProgram& program) {
  ::kill(program.pid(), SIGTERM);
  (void)program.finish(10s);
}

// A window program (the application, or the blank floor) on a display and a session bus of its own,
// its tree counted 10 s and 60 s after its start under `name` + "shown_…", then, when `into_tray`,
// 10 s after its window was closed into the tray. The tree at 60 s, or nothing when the window did
// not show or the program did not live on in the tray.
std::optional<TreePss> measure_window(benchmark::State& state, const std::string& program, const std::string& title,
                                      const std::string& name, bool into_tray) {
  ScratchHome home;
  brimvale::testing::Xvfb display;
  brimvale::testing::SessionBus bus;
  const TrayHost tray(bus.address());
  if (!tray.serving()) {
    state.SkipWithError("the tray host could not take its name on the session bus");
    return std::nullopt;
  }
  Environment environment = home.environment();
  brimvale::bench::prepare_window_home(environment);
  environment.emplace_back("DISPLAY", display.name());
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const auto started = Clock::now();
  brimvale::testing::RunningProgram app(brimvale::testing::ProgramLaunch{
      .path = brimvale::testing::build_path(program), .out = brimvale::testing::Stream::Discarded,
      .err = brimvale::testing::Stream::Discarded, .environment = environment});
  brimvale::testing::XProbe x(display.name());
  std::optional<::Window> window;
  const bool shown =
      brimvale::testing::eventually([&] { return (window = x.find(title, program)) && x.viewable(*window); }, kWindowShows);
  if (!shown) {
    state.SkipWithError((program + ": the window did not show").c_str());
    stop(app);
    return std::nullopt;
  }
  sleep_until(started + 10s);
  if (!count_pss(state, name + "shown_10s", app.pid())) {
    stop(app);
    return std::nullopt;
  }
  sleep_until(started + 60s);
  const TreePss at_rest = tree_pss(app.pid());
  if (!count_pss(state, name + "shown_60s", app.pid())) {
    stop(app);
    return std::nullopt;
  }
  if (into_tray) {
    x.request_close(*window);
    const auto hidden = Clock::now();
    (void)brimvale::testing::eventually([&] { return !x.viewable(*window); }, 15s);
    sleep_until(hidden + 10s);
    if (!alive(app.pid())) {
      state.SkipWithError((program + ": the program quit when its window closed").c_str());
      return std::nullopt;
    }
    if (!count_pss(state, name + "hidden_10s", app.pid())) {
      stop(app);
      return std::nullopt;
    }
  }
  stop(app);
  return at_rest;
}

void BM_DesktopWindowTree(benchmark::State& state) {
  for (auto _ : state) {
    const auto blank = measure_window(state, "blank-window", "Blank", "blank_", false);
    if (!blank) return;
    const auto application = measure_window(state, "brimvale", "Brimvale", "", true);
    if (!application) return;
    state.counters["over_blank"] = application->total_mb / blank->total_mb;
    state.counters["anon_over_blank"] = application->anonymous_mb / blank->anonymous_mb;
  }
}
BENCHMARK(BM_DesktopWindowTree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HeadlessDriverTree(benchmark::State& state) {
  for (auto _ : state) {
    ScratchHome home;
    brimvale::testing::SessionBus bus;
    Environment environment = home.environment();
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const auto started = Clock::now();
    // Its input stays open: the end of the input would quit it.
    brimvale::testing::RunningProgram driver(brimvale::testing::ProgramLaunch{
        .path = brimvale::testing::build_path("brimvale-headless"), .out = brimvale::testing::Stream::Discarded,
        .err = brimvale::testing::Stream::Discarded, .environment = environment});
    sleep_until(started + 10s);
    if (!count_pss(state, "running_10s", driver.pid())) {
      stop(driver);
      return;
    }
    sleep_until(started + 60s);
    const bool read = count_pss(state, "running_60s", driver.pid());
    stop(driver);
    if (!read) return;
  }
}
BENCHMARK(BM_HeadlessDriverTree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
