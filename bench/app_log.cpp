#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/linux_file_system.h"
#include "records/app_log_view.h"
#include "storage/app_log.h"
#include "util/clock.h"
#include "util/json_write.h"

namespace {

using brimvale::storage::AppLog;
using brimvale::storage::AppLogLevel;
using brimvale::storage::AppLogSource;

const std::string kTypicalLine =
    "订阅更新失败: GET https://sub.example.com/api/v1/client?token=abcdef0123456789 返回 HTTP 503，"
    "配置保存在 C:\\Users\\Ann\\AppData\\Roaming\\Brimvale\\profiles\\a.yaml";

// A folder of its own per run, removed at the end.
struct BenchFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("brimvale-bench-app-log-{}", ::getpid());
  BenchFolder() { std::filesystem::create_directories(path); }
  ~BenchFolder() { std::filesystem::remove_all(path); }
};

// Distinct lines, so nothing folds: every append adds an entry and asks for a write.
void BM_AppendTypicalLine(benchmark::State& state) {
  BenchFolder folder;
  brimvale::platform::LinuxFileSystem fs;
  AppLog log(folder.path / "app-log-v1.json", 3, fs, brimvale::system_clock());
  std::size_t i = 0;
  for (auto _ : state) log.append(AppLogLevel::Error, AppLogSource::SubscriptionTask, std::to_string(i++) + kTypicalLine);
  // Outside the timed loop: what the caller pays is the append, not the disk.
  (void)log.wait_until_written(std::chrono::seconds(30));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AppendTypicalLine)->UseRealTime();

// The log view: a snapshot of a full log of 2,000 typical lines, written as the page receives it.
void BM_RenderFullLogForThePage(benchmark::State& state) {
  BenchFolder folder;
  brimvale::platform::LinuxFileSystem fs;
  AppLog log(folder.path / "app-log-v1.json", 3, fs, brimvale::system_clock());
  for (std::size_t i = 0; i < brimvale::storage::kAppLogMaxEntries; ++i) {
    log.append(AppLogLevel::Info, AppLogSource::Runtime, fmt::format("第 {} 行 {}", i, kTypicalLine));
  }
  (void)log.wait_until_written(std::chrono::seconds(30));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto snapshot = log.snapshot();
    entries = snapshot->entries.size();
    benchmark::DoNotOptimize(brimvale::to_compact_json(brimvale::to_json_value(*snapshot)));
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_RenderFullLogForThePage)->Unit(benchmark::kMillisecond);

}  // namespace
