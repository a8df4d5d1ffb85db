#pragma once
// The machine's whole network throughput, sampled once a second while the display setting is on: the
// rates reach the page as "global-traffic" and the tray icon's tooltip.
//
// Threading: the sampling loop is one task on the runtime; the settings update and the read command
// call in from other threads. The flags are atomics; the latest snapshot sits under its own lock; the
// publish lock makes the monitor's end wait for a sample being published, so nothing reaches the
// display after the monitor is gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_counters.h"
#include "records/event_payloads.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/task_runtime.h"

namespace brimvale::core {

inline constexpr std::chrono::milliseconds kTrafficSamplePeriod{1000};
inline constexpr std::string_view kTrafficTooltipProduct = "Brimvale";
inline constexpr std::string_view kTrayIconMissingLine = "global traffic tray icon not found\n";

// Where the samples go: the page and the tray. The application implements it.
class TrafficDisplay {
 public:
  virtual ~TrafficDisplay() = default;
  virtual void emit_traffic(const GlobalTrafficSnapshot& snapshot) = 0;
  // Sets the tooltip of the tray icon "main"; without that icon, writes `kTrayIconMissingLine` to the
  // error stream instead.
  virtual void show_traffic_tooltip(const std::string& tooltip) = 0;
};

// One adapter's totals now and at the previous refresh.
struct AdapterRow {
  std::string name;
  std::uint64_t sent_now = 0;
  std::uint64_t received_now = 0;
  std::uint64_t sent_before = 0;
  std::uint64_t received_before = 0;
};

struct TrafficSums {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::vector<std::string> interfaces;  // counted adapters with traffic, in ascending byte order
};

// "0B/s", "1.2K/s", "10K/s", "5.0M/s": one decimal below 10 of a unit above bytes, else none, at most 999.
[[nodiscard]] std::string format_traffic_rate(std::uint64_t bytes_per_second);

// Sums the traffic of the real adapters since the previous refresh; loopback, virtual and VPN
// adapters are skipped by name, and a counter that went backwards counts 0.
[[nodiscard]] TrafficSums filter_traffic_interfaces(std::span<const AdapterRow> rows);

// The tooltip for a snapshot: the product name, and the two rates while the display is on.
[[nodiscard]] std::string traffic_tooltip(const GlobalTrafficSnapshot& snapshot);

struct TrafficMonitorOptions {
  std::chrono::steady_clock::duration period = kTrafficSamplePeriod;
};

class GlobalTrafficMonitor {
 public:
  // Everything given must outlive the monitor; `clock` measures the time between samples.
  GlobalTrafficMonitor(TaskRuntime& runtime, const platform::NetworkCounterSource& counters, const Clock& clock,
                       TrafficDisplay& display, TrafficMonitorOptions options = {});
  // Stops the loop and waits for a sample it is publishing.
  ~GlobalTrafficMonitor();
  GlobalTrafficMonitor(const GlobalTrafficMonitor&) = delete;
  GlobalTrafficMonitor& operator=(const GlobalTrafficMonitor&) = delete;

  // Sets the display flag and spawns the sampling loop, once; a later start only sets the flag.
  void start(bool enabled);
  // The display setting changed: a snapshot with `enabled`, zero rates and the time now is stored,
  // sent and shown at once.
  void apply_display(bool enabled);
  // The loop ends at its next tick.
  void stop();

  // The last snapshot stored; none before the first, or when its lock is damaged.
  [[nodiscard]] std::optional<GlobalTrafficSnapshot> latest() const;

  // Test hook: damages the latest-snapshot lock.
  void damage_latest_for_test() { shared_->latest.damage_for_test(); }

 private:
  struct Shared {
    Shared(const platform::NetworkCounterSource& counters, const Clock& clock, TrafficDisplay& display,
           TrafficMonitorOptions options);
    const platform::NetworkCounterSource& counters;
    const Clock& clock;
    TrafficDisplay& display;
    TrafficMonitorOptions options;
    std::atomic<bool> enabled{true};
    std::atomic<bool> stop{false};
    GuardedMutex<std::optional<GlobalTrafficSnapshot>> latest;
    std::mutex publishing;
  };

  static asio::awaitable<void> traffic_monitor_loop(TaskRuntime& runtime, std::shared_ptr<Shared> shared);
  // The loop's sample: stored and sent, then shown in the tray when the tooltip's text changed; nothing
  // once the monitor is stopping.
  static void publish(Shared& shared, const GlobalTrafficSnapshot& snapshot, std::string& last_tooltip);
  static void store_and_send(Shared& shared, const GlobalTrafficSnapshot& snapshot);
  static void show_in_tray(Shared& shared, const std::string& tooltip);

  TaskRuntime& runtime_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> started_{false};
  TaskHandle loop_;
};

}  // namespace brimvale::core
