// The driver's resident size over twenty node lists of a 10,000-node profile, read one after another
// on the worker threads that take turns in the application: with the heap's arenas limited as the
// application does at start, the size after the twentieth is at most 1.2 times the size after the
// first. BRIMVALE_BENCH_DEFAULT_ARENAS=1 leaves the C library's default, for comparison.

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/mihomo_api.h"
#include "large_answer.h"
#include "platform/heap_arenas.h"

namespace {

using namespace brimvale;

constexpr int kWorkers = 8;
constexpr int kLists = 20;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One node list as get_proxies makes it: the answer read with sorted keys and written for the page.
void list_once(const std::string& answer) {
  auto sorted = core::decode_sorted_json(answer);
  if (!sorted) std::abort();
  benchmark::DoNotOptimize(sorted->dump());
}

void BM_DriverResidentSizeOverTwentyLists(benchmark::State& state) {
  const char* keep_default = std::getenv("BRIMVALE_BENCH_DEFAULT_ARENAS");
  if (keep_default == nullptr || std::string(keep_default) != "1") platform::limit_heap_arenas();
  const std::string answer = bench::proxies_answer({{"Auto", "URLTest"}, {"GLOBAL", "Selector"}});
  double after_first = 0;
  double after_all = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable turn_changed;
    int turn = 0;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
      workers.emplace_back([&, worker] {
        for (;;) {
          std::unique_lock lock(mutex);
          turn_changed.wait(lock, [&] { return turn >= kLists || turn % kWorkers == worker; });
          if (turn >= kLists) return;
          lock.unlock();
          list_once(answer);
          lock.lock();
          if (turn == 0) after_first = resident_mib();
          ++turn;
          turn_changed.notify_all();
        }
      });
    }
    for (auto& worker : workers) worker.join();
    after_all = resident_mib();
  }
  state.counters["rss_after_first_mib"] = after_first;
  state.counters["rss_after_twenty_mib"] = after_all;
  state.counters["growth_ratio"] = after_all / after_first;
}
BENCHMARK(BM_DriverResidentSizeOverTwentyLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
