// One bridge message sent to the served page's socket in 1 KB frames, of 1 MiB and of 16 MiB (the
// largest message the bridge takes): the time until the server has the message whole, and the
// process's CPU time for it (the server's thread included). Assembly in linear time makes the 16 MiB
// message cost about sixteen times the 1 MiB one.

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "app/app_context.h"
#include "app/page_assets.h"
#include "app/page_server.h"
#include "support/page_client.h"

namespace {

using namespace brimvale;

constexpr std::size_t kFrame = 1024;

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The message in frames of `kFrame` bytes: a text frame, continuations, the last one final.
std::string fragmented(const std::string& message) {
  std::string frames;
  for (std::size_t at = 0; at < message.size(); at += kFrame) {
    const bool first = at == 0;
    const bool last = at + kFrame >= message.size();
    frames += testing::client_frame(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? 0x1 : 0x0)),
                                    message.substr(at, kFrame));
  }
  return frames;
}

void BM_BridgeMessageInSmallFrames(benchmark::State& state) {
  static const app::AppContext context = app::build_app_context(app::embedded_page());
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t received = 0;
  auto server = app::PageServer::start(
      context, [&](std::string message, std::shared_ptr<app::BridgeListeners>, std::function<void(std::string)>) {
        const std::lock_guard hold(mutex);
        received = message.size();
        arrived.notify_all();
      });
  if (!server) std::abort();
  const testing::PageAddress page = testing::page_address((*server)->page_url());
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string message = R"({"id":1,"pad":")" + std::string(size - 17, 'x') + R"("})";
  const std::string frames = fragmented(message);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto bridge = testing::open_bridge(page);
    if (!bridge.valid()) std::abort();
    received = 0;
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    if (!testing::send_all(bridge.get(), frames)) std::abort();
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::minutes(1), [&] { return received == message.size(); })) std::abort();
    cpu += process_cpu_seconds() - cpu_before;
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_BridgeMessageInSmallFrames)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
