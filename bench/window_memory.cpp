// The application's memory at rest: the proportional set size (PSS) of its whole process tree (the
// native process, the page's web process and the network process) on a display of its own, 10 s and
// 60 s after the start with the window shown and 10 s after the window was closed into the tray;
// beside it the same for the headless driver, which has no window. Each figure comes with its
// anonymous part, which other programs on the machine do not change.
//
// Each pass starts its own Xvfb and session bus; nothing reaches outside the machine. No core is
// configured, so neither tree holds one.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/x_display.h"
#include "support/program_run.h"

namespace {

using namespace std::chrono_literals;
using brimvale::testing::Environment;
using Clock = std::chrono::steady_clock;

constexpr double kKibPerMb = 1e6 / 1024.0;  // KiB, as the kernel counts, in a megabyte of 10^6 bytes
constexpr auto kWindowShows = 60s;

// Every process whose chain of parents reaches `root`, and `root` itself.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The name in parentheses may hold spaces: the fields after it start past its last ')'.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      parents[pid] = parent;
    }
    ::closedir(proc);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// The tree's PSS in megabytes, all of it and its anonymous part. The anonymous part is the tree's
// own; the rest is its share of library pages, which shrinks as other programs map the same ones.
struct TreePss {
  double total_mb = 0;
  double anonymous_mb = 0;
};

TreePss tree_pss(pid_t root) {
  long total = 0;
  long anonymous = 0;
  for (const pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
      if (line.starts_with("Pss_Anon:")) anonymous += std::atol(line.c_str() + 9);
    }
  }
  return {static_cast<double>(total) / kKibPerMb, static_cast<double>(anonymous) / kKibPerMb};
}

void count_pss(benchmark::State& state, const std::string& name, pid_t root) {
  const TreePss pss = tree_pss(root);
  state.counters[name + "_MB"] = pss.total_mb;
  state.counters[name + "_anon_MB"] = pss.anonymous_mb;
}

// A home of the pass's own, removed afterwards.
struct ScratchHome {
  std::filesystem::path path;
  ScratchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
    std::filesystem::create_directories(path / "run");
    std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
  }
  ~ScratchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  [[nodiscard]] Environment environment() const {
    Environment environment = brimvale::testing::isolated_app_environment(path.string());
    environment.emplace_back("XDG_RUNTIME_DIR", (path / "run").string());
    // No accessibility bus: it would be shared with every other program of this user.
    environment.emplace_back("NO_AT_BRIDGE", "1");
    return environment;
  }
};

void sleep_until(Clock::time_point when) { std::this_thread::sleep_until(when); }

void stop(brimvale::testing::RunningProgram& program) {
  ::kill(program.pid(), SIGTERM);
  (void)program.finish(10s);
}

// The desktop program checks the release sources a few seconds after its start, and it has no test
// server to map them to: the home's settings turn the automatic checks off first, through the driver.
void turn_update_checks_off(const Environment& environment) {
  (void)brimvale::testing::run_program(brimvale::testing::ProgramLaunch{
      .path = brimvale::testing::build_path("brimvale-headless"),
      .input = R"({"id":1,"command":"save_update_preferences","args":{"source":"hk","autoCheck":false,)"
               R"("autoDownload":false}})"
               "\n",
      .out = brimvale::testing::Stream::Discarded,
      .err = brimvale::testing::Stream::Discarded,
      .environment = environment});
}

void BM_DesktopWindowTree(benchmark::State& state) {
  for (auto _ : state) {
    ScratchHome home;
    brimvale::testing::Xvfb display;
    brimvale::testing::SessionBus bus;
    Environment environment = home.environment();
    turn_update_checks_off(environment);
    environment.emplace_back("DISPLAY", display.name());
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const auto started = Clock::now();
    brimvale::testing::RunningProgram app(brimvale::testing::ProgramLaunch{
        .path = brimvale::testing::build_path("brimvale"), .out = brimvale::testing::Stream::Discarded,
        .err = brimvale::testing::Stream::Discarded, .environment = environment});
    brimvale::testing::XProbe x(display.name());
    std::optional<::Window> window;
    const bool shown = brimvale::testing::eventually(
        [&] { return (window = x.find("Brimvale", "brimvale")) && x.viewable(*window); }, kWindowShows);
    if (!shown) {
      state.SkipWithError("the window did not show");
      stop(app);
      return;
    }
    sleep_until(started + 10s);
    count_pss(state, "shown_10s", app.pid());
    sleep_until(started + 60s);
    count_pss(state, "shown_60s", app.pid());
    x.request_close(*window);
    const auto hidden = Clock::now();
    (void)brimvale::testing::eventually([&] { return !x.viewable(*window); }, 15s);
    sleep_until(hidden + 10s);
    count_pss(state, "hidden_10s", app.pid());
    stop(app);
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
