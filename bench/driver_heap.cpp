// The driver's resident size over twenty node lists of a 10,000-node profile: brimvale-headless
// itself, over the test core, the profile pasted, activated and started, then `get_proxies` asked
// twenty times, one after another. With the heap's arenas limited as the application does at start,
// the size after the twentieth list is at most 1.2 times the size after the first; beside it the same
// run with the C library's default number of arenas (eight for each core), set through
// MALLOC_ARENA_MAX, which the application then leaves alone.
//
// Each pass has a home of its own and free ports; nothing reaches outside the machine.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "large_answer.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/program_run.h"
#include "util/app_identity.h"

namespace {

using namespace brimvale;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kLists = 20;
constexpr auto kAnswerWait = 120s;

// A port on 127.0.0.1 free at this moment.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The 10,000 nodes and one group choosing among them all.
std::string large_profile() {
  std::string source = "proxies:\n";
  std::string members;
  for (int n = 0; n < bench::kLargeProfileNodes; ++n) {
    source += fmt::format("  - {{name: \"{}\", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: p}}\n",
                          bench::node_name(n), 1000 + n % 60000);
    members += fmt::format("      - \"{}\"\n", bench::node_name(n));
  }
  return source + "proxy-groups:\n  - name: Out\n    type: select\n    proxies:\n" + members + "rules:\n  - MATCH,Out\n";
}

// Kibibytes of a "Name:   N kB" line of /proc/PID/status, in MiB.
double status_mib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name)) return std::atof(line.c_str() + name.size()) / 1024.0;
  return 0;
}

struct ScratchHome {
  std::filesystem::path path;
  ScratchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-heap-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~ScratchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// One answer of the driver to the request `id`, skipping its events; none when it did not come.
std::optional<json> ask(testing::RunningProgram& driver, int id, std::string_view command, const json& args = json::object()) {
  driver.send_line(json{{"id", id}, {"command", command}, {"args", args}}.dump());
  const std::string prefix = fmt::format("{{\"id\":{},", id);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = driver.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return json::parse(*line);
  }
  return std::nullopt;
}

void run_twenty_lists(benchmark::State& state, bool default_arenas) {
  const std::string profile = large_profile();
  for (auto _ : state) {
    ScratchHome home;
    const std::filesystem::path data = home.path / "data" / kAppIdentifier;
    std::filesystem::create_directories(data);
    AppSettings settings = storage::default_app_settings();
    settings.mixed_port = free_port();
    settings.controller_port = free_port();
    platform::LinuxFileSystem fs;
    if (!storage::store_app_settings(fs, data, settings)) return state.SkipWithError("the settings were not stored");
    testing::Environment environment = testing::isolated_app_environment(home.path.string());
    for (auto& [name, value] : environment)
      if (name == "MIHOMO_BIN") value = testing::build_path("fake-mihomo");
    if (default_arenas) environment.emplace_back("MALLOC_ARENA_MAX", std::to_string(8 * std::thread::hardware_concurrency()));
    testing::RunningProgram driver(testing::ProgramLaunch{
        .path = testing::build_path("brimvale-headless"), .err = testing::Stream::Discarded, .environment = environment});
    const auto created = ask(driver, 1, "create_inline_profile", {{"displayName", "Large"}, {"source", profile}});
    if (!created || !created->contains("ok"))
      return state.SkipWithError(("the profile was not pasted: " + (created ? created->dump().substr(0, 300) : "no answer")).c_str());
    const auto activated = ask(driver, 2, "activate_profile", {{"profileId", (*created)["ok"]["profile"]["id"]}});
    const auto started = activated ? ask(driver, 3, "start_active_profile") : std::nullopt;
    if (!started || !started->contains("ok"))
      return state.SkipWithError(("the profile did not start: " + (started ? started->dump().substr(0, 300) : "no answer")).c_str());
    double after_first = 0;
    for (int list = 0; list < kLists; ++list) {
      const auto listed = ask(driver, 10 + list, "get_proxies");
      if (!listed || !listed->contains("ok")) return state.SkipWithError("get_proxies failed");
      if (list == 0) after_first = status_mib(driver.pid(), "VmRSS:");
    }
    const double after_all = status_mib(driver.pid(), "VmRSS:");
    state.counters["rss_after_first_mib"] = after_first;
    state.counters["rss_after_twenty_mib"] = after_all;
    state.counters["growth_ratio"] = after_all / after_first;
    state.counters["peak_rss_mib"] = status_mib(driver.pid(), "VmHWM:");
    state.counters["profile_bytes"] = static_cast<double>(profile.size());
    (void)ask(driver, 99, "stop_mihomo");
    ::kill(driver.pid(), SIGTERM);
    (void)driver.finish(30s);
  }
}

void BM_DriverResidentSizeOverTwentyLists(benchmark::State& state) { run_twenty_lists(state, false); }
BENCHMARK(BM_DriverResidentSizeOverTwentyLists)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DriverResidentSizeOverTwentyListsDefaultArenas(benchmark::State& state) { run_twenty_lists(state, true); }
BENCHMARK(BM_DriverResidentSizeOverTwentyListsDefaultArenas)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
