// The traffic display: the rate texts, which adapters count, and the sampling loop as the page and the
// tray see it, on scripted adapter counters a manual clock spaces exactly one second apart.

#include "core/traffic_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/scripted_network_counters.h"
#include "util/task_runtime.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using platform::AdapterTotals;
using test_support::ManualClock;
using test_support::ScriptedNetworkCounters;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(FormatTrafficRate, ChoosesTheUnitAndItsDecimals) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0B/s"},          {512, "512B/s"},      {1000, "999B/s"},      {1023, "999B/s"},
      {1024, "1.0K/s"},     {1280, "1.2K/s"},     {1536, "1.5K/s"},      {10188, "9.9K/s"},
      {10189, "10.0K/s"},   {10240, "10K/s"},     {10752, "10K/s"},      {1'022'976, "999K/s"},
      {1'048'575, "999K/s"}, {5'242'880, "5.0M/s"}, {1ULL << 30, "1.0G/s"}, {kMax, "999G/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(format_traffic_rate(rate), text) << rate;
}

TEST(FilterTrafficInterfaces, CountsOnlyRealAdaptersAndListsThoseWithTraffic) {
  const std::vector<AdapterRow> rows = {
      {"Wi-Fi", 300, 200, 100, 100},
      {"Ethernet", 50, 10, 40, 0},
      {"lo", 9000, 9000, 0, 0},
      {"Loopback Pseudo-Interface 1", 9000, 9000, 0, 0},
      {"vEthernet (Default Switch)", 9000, 9000, 0, 0},
      {"  ", 9000, 9000, 0, 0},
      {"utun4", 9000, 9000, 0, 0},
      {"br-1234", 9000, 9000, 0, 0},
      {"Hyper-V Virtual Ethernet", 9000, 9000, 0, 0},
      {"Corp VPN", 9000, 9000, 0, 0},
      {"vpnlink", 5, 0, 0, 0},     // begins with the letters, without the space: counted
      {"eth1", 0, 0, 0, 0},        // no traffic at all: adds nothing and is not listed
      {"eth2", 10, 10, 500, 500},  // reset adapter: the counters went backwards
  };
  const TrafficSums sums = filter_traffic_interfaces(rows);
  EXPECT_EQ(sums.upload, 200u + 10u + 5u);
  EXPECT_EQ(sums.download, 100u + 10u);
  EXPECT_EQ(sums.interfaces, (std::vector<std::string>{"Ethernet", "Wi-Fi", "eth2", "vpnlink"}));
}

TEST(FilterTrafficInterfaces, SumsStopAtTheLargestValue) {
  const std::vector<AdapterRow> rows = {{"a", kMax, kMax, 0, 0}, {"b", kMax, 7, 0, 0}};
  const TrafficSums sums = filter_traffic_interfaces(rows);
  EXPECT_EQ(sums.upload, kMax);
  EXPECT_EQ(sums.download, kMax);
}

// The page and the tray as the monitor reaches them.
class RecordingDisplay final : public TrafficDisplay {
 public:
  void emit_traffic(const GlobalTrafficSnapshot& snapshot) override {
    const std::scoped_lock lock(mutex_);
    samples_.push_back(snapshot);
    if (samples_.size() == stop_at_ && stop_) stop_();
    changed_.notify_all();
  }
  // Runs `stop` as the `count`th sample arrives, so nothing after it is published.
  void stop_at(std::size_t count, std::function<void()> stop) {
    const std::scoped_lock lock(mutex_);
    stop_at_ = count;
    stop_ = std::move(stop);
  }
  void show_traffic_tooltip(const std::string& tooltip) override {
    const std::scoped_lock lock(mutex_);
    tooltips_.push_back(tooltip);
  }

  // The samples once there are at least `count`, waiting for them up to a generous limit.
  std::vector<GlobalTrafficSnapshot> wait_for_samples(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return samples_.size() >= count; });
    return samples_;
  }
  std::vector<GlobalTrafficSnapshot> samples() {
    const std::scoped_lock lock(mutex_);
    return samples_;
  }
  std::vector<std::string> tooltips() {
    const std::scoped_lock lock(mutex_);
    return tooltips_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GlobalTrafficSnapshot> samples_;
  std::vector<std::string> tooltips_;
  std::size_t stop_at_ = 0;
  std::function<void()> stop_;
};

class TrafficMonitorLoop : public ::testing::Test {
 protected:
  // Counters at the baseline, then 1536 bytes sent a second on Wi-Fi and nothing else.
  TrafficMonitorLoop() {
    counters_.push({{"Wi-Fi", 1000, 5000}, {"utun3", 0, 0}});
    counters_.push({{"Wi-Fi", 2536, 5000}, {"utun3", 70000, 70000}});
    counters_.push({{"Wi-Fi", 4072, 5000}, {"utun3", 140000, 140000}});
  }
  ~TrafficMonitorLoop() override { runtime_.stop(); }

  ManualClock clock_;
  ScriptedNetworkCounters counters_{clock_, 1s};
  RecordingDisplay display_;
  TaskRuntime runtime_;
  GlobalTrafficMonitor monitor_{runtime_, counters_, clock_, display_, TrafficMonitorOptions{.period = 5ms}};
};

TEST_F(TrafficMonitorLoop, FirstSampleIsAZeroBaselineThenRatesOfTheRealAdapters) {
  display_.stop_at(3, [this] { monitor_.stop(); });
  monitor_.start(true);
  const auto samples = display_.wait_for_samples(3);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_TRUE(samples[0].enabled);
  EXPECT_EQ(samples[0].upload_bytes_per_second, 0u);
  EXPECT_EQ(samples[0].download_bytes_per_second, 0u);
  EXPECT_TRUE(samples[0].interfaces.empty());
  EXPECT_TRUE(samples[0].sampled_at.has_value());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(samples[i].upload_bytes_per_second, 1536u);
    EXPECT_EQ(samples[i].download_bytes_per_second, 0u);
    EXPECT_EQ(samples[i].interfaces, std::vector<std::string>{"Wi-Fi"});
  }
  EXPECT_EQ(monitor_.latest(), display_.samples().back());

  // Steady traffic touches the tray once for the baseline and once for the first rate, never again.
  EXPECT_EQ(display_.tooltips(), (std::vector<std::string>{"Brimvale\n↑ 0B/s\n↓ 0B/s", "Brimvale\n↑ 1.5K/s\n↓ 0B/s"}));
}

TEST_F(TrafficMonitorLoop, DisplayOffSendsNothingAndSwitchingIsShownAtOnce) {
  monitor_.start(false);
  // The loop runs, but while the display is off it reads nothing and sends nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(display_.samples().empty());
  EXPECT_EQ(counters_.reads(), 0u);
  EXPECT_EQ(monitor_.latest(), std::nullopt);

  monitor_.apply_display(true);
  auto samples = display_.wait_for_samples(3);
  ASSERT_GE(samples.size(), 3u);
  // The switch's own snapshot, then the loop's baseline, both with zero rates.
  EXPECT_TRUE(samples[0].enabled && samples[1].enabled);
  EXPECT_EQ(samples[0].upload_bytes_per_second + samples[1].upload_bytes_per_second, 0u);
  EXPECT_EQ(samples[2].upload_bytes_per_second, 1536u);

  monitor_.apply_display(false);
  const auto off = monitor_.latest();
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->upload_bytes_per_second, 0u);
  EXPECT_EQ(display_.tooltips().back(), "Brimvale");
}

TEST_F(TrafficMonitorLoop, StopEndsTheLoopAndADamagedStoreStillSends) {
  monitor_.damage_latest_for_test();
  monitor_.start(true);
  ASSERT_GE(display_.wait_for_samples(1).size(), 1u);
  EXPECT_EQ(monitor_.latest(), std::nullopt);
  monitor_.stop();
  const std::size_t reads = counters_.reads();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(counters_.reads(), reads + 1);  // at most the read that was under way
}

TEST(TrafficRates, DivideByTheRealIntervalAndRoundHalfAwayFromZero) {
  ManualClock clock;
  ScriptedNetworkCounters counters(clock, 2s);
  counters.push({{"eth0", 0, 0}});
  counters.push({{"eth0", 3, 5}});  // 1.5 and 2.5 bytes a second
  RecordingDisplay display;
  TaskRuntime runtime;
  {
    GlobalTrafficMonitor monitor(runtime, counters, clock, display, TrafficMonitorOptions{.period = 5ms});
    monitor.start(true);
    const auto samples = display.wait_for_samples(2);
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(samples[1].upload_bytes_per_second, 2u);
    EXPECT_EQ(samples[1].download_bytes_per_second, 3u);
  }
  runtime.stop();
}

}  // namespace
}  // namespace brimvale::core
