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
// Each pass starts its own Xvfb and session bus; nothing reaches outside the machine. No core is
// configured, so neither tree holds one.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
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
// takes root; without them the figure is 0.
double tree_footprint_mb(pid_t root) {
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames;
  for (const pid_t pid : process_tree(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const int pagemap = ::open((folder + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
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
      for (const std::uint64_t entry : entries)
        if ((entry & kPresent) != 0 && (entry & kFrameMask) != 0) frames.insert(entry & kFrameMask);
    }
    ::close(pagemap);
  }
  return static_cast<double>(frames.size()) * static_cast<double>(page) / 1e6;
}

void count_pss(benchmark::State& state, const std::string& name, pid_t root) {
  const TreePss pss = tree_pss(root);
  state.counters[name + "_footprint_MB"] = tree_footprint_mb(root);
  state.counters[name + "_MB"] = pss.total_mb;
  state.counters[name + "_anon_MB"] = pss.anonymous_mb;
  for (const auto& [process, mb] : pss.by_process_mb) state.counters[name + "_" + process + "_MB"] = mb;
}

using ScratchHome = brimvale::bench::WindowHome;

void sleep_until(Clock::time_point when) { std::this_thread::sleep_until(when); }

void stop(brimvale::testing::RunningProgram& program) {
  ::kill(program.pid(), SIGTERM);
  (void)program.finish(10s);
}

// A window program (the application, or the blank floor) on a display and a session bus of its own,
// its tree counted 10 s and 60 s after its start under `name` + "shown_…", then, when `into_tray`,
// 10 s after its window was closed. The tree at 60 s, or nothing when the window did not show.
std::optional<TreePss> measure_window(benchmark::State& state, const std::string& program, const std::string& title,
                                      const std::string& name, bool into_tray) {
  ScratchHome home;
  brimvale::testing::Xvfb display;
  brimvale::testing::SessionBus bus;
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
  count_pss(state, name + "shown_10s", app.pid());
  sleep_until(started + 60s);
  const TreePss at_rest = tree_pss(app.pid());
  count_pss(state, name + "shown_60s", app.pid());
  if (into_tray) {
    x.request_close(*window);
    const auto hidden = Clock::now();
    (void)brimvale::testing::eventually([&] { return !x.viewable(*window); }, 15s);
    sleep_until(hidden + 10s);
    count_pss(state, name + "hidden_10s", app.pid());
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
    count_pss(state, "running_10s", driver.pid());
    sleep_until(started + 60s);
    count_pss(state, "running_60s", driver.pid());
    stop(driver);
  }
}
BENCHMARK(BM_HeadlessDriverTree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
