/*
 * Samples the adapters' byte counters at a steady period and turns their growth into upload and
 * download rates for the page and the tray tooltip. The coroutine spawned by start matches each
 * reading to the previous one by adapter name, drops the adapters to be skipped, divides the
 * summed growth by the measured time and hands the result to publish. The first good reading after
 * the start or after a disabled stretch serves as a baseline and is published as zeros. Flags,
 * latest snapshot and the publishing mutex sit in one object that the coroutine co-owns, so they
 * outlast the monitor if the loop does. The mutex keeps loop samples and apply_display from
 * interleaving.
 */
#include "core/traffic_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "util/ascii_case.h"
#include "util/utf8.h"

namespace brimvale::core {

namespace {

constexpr std::uint64_t kMaxRate = std::numeric_limits<std::uint64_t>::max();
// Seconds. Two samples at the same clock reading would otherwise divide by zero; with this floor,
// 500 bytes in no time count as 500000 a second.
constexpr double kShortestInterval = 0.001;

struct RateUnit {
  std::uint64_t divisor;
  std::string_view name;
};
// Largest first, because format_traffic_rate takes the first unit whose divisor fits. The last row
// must stay the one with divisor 1, as a rate of zero falls back to it.
constexpr std::array kRateUnits = {
    RateUnit{1ULL << 30, "G/s"},
    RateUnit{1ULL << 20, "M/s"},
    RateUnit{1ULL << 10, "K/s"},
    RateUnit{1, "B/s"},
};

// Compared with a lowercased name, so entries must be lowercase. They match beginnings: "tun"
// covers "tun0" and any longer name that starts with it.
constexpr std::array<std::string_view, 22> kSkippedPrefixes = {
    "utun", "tun",   "tap", "tailscale", "wg",    "wireguard", "docker",  "veth", "virbr", "bridge", "br-",
    "awdl", "llw",   "anpi", "gif",      "stf",   "vmnet",     "vboxnet", "zt",   "zerotier", "ham", "nordlynx",
};

bool is_skipped_adapter(std::string_view name) {
  const std::string lowered = lower_ascii(utf8::trim_white_space(name));
  if (lowered.empty() || lowered == "lo" || lowered == "lo0") return true;
  if (lowered.find("loopback") != std::string::npos) return true;
  if (std::ranges::any_of(kSkippedPrefixes, [&](std::string_view prefix) { return lowered.starts_with(prefix); })) {
    return true;
  }
  // " vpn" with its space, so a name that begins with the three letters is not caught here.
  return lowered.find("virtual") != std::string::npos || lowered.find(" vpn") != std::string::npos;
}

// Compares with the room left instead of adding first, since an unsigned sum would wrap round to a
// small number.
std::uint64_t saturating_add(std::uint64_t sum, std::uint64_t more) {
  return more > kMaxRate - sum ? kMaxRate : sum + more;
}

// A counter that went backwards, as after an adapter reset, counts as no growth; plain subtraction
// would wrap to a huge value.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Rounded half away from zero into the unsigned 64-bit range.
std::uint64_t rate_of(std::uint64_t bytes, double seconds) {
  const double rate = std::round(static_cast<double>(bytes) / seconds);
  if (!(rate > 0)) return 0;
  // As a double the maximum rounds up to 2^64, so the test must be >=: converting 2^64 itself to
  // the integer type would be undefined.
  if (rate >= static_cast<double>(kMaxRate)) return kMaxRate;
  return static_cast<std::uint64_t>(rate);
}

GlobalTrafficSnapshot zero_snapshot(bool enabled, const Clock& clock) {
  return GlobalTrafficSnapshot{
      .enabled = enabled, .sampled_at = Timestamp::from_sys_time(clock.now()), .interfaces = {}};
}

}  // namespace

std::string format_traffic_rate(std::uint64_t bytes_per_second) {
  const RateUnit& unit =
      *std::ranges::find_if(kRateUnits, [&](const RateUnit& u) { return bytes_per_second >= u.divisor; });
  // Below one byte a second the row of bytes applies too.
  const RateUnit& chosen = bytes_per_second == 0 ? kRateUnits.back() : unit;
  // 1536 gives 1.5 and prints "1.5K/s"; 20480 gives 20 and prints "20K/s", without a decimal.
  const double value = static_cast<double>(bytes_per_second) / static_cast<double>(chosen.divisor);
  // std::nearbyint rounds ties to even, as the display asks.
  if (chosen.divisor > 1 && value < 10) return fmt::format("{:.1f}{}", std::nearbyint(value * 10) / 10, chosen.name);
  // The cap keeps the number to three digits: 1023 bytes a second is still below the K/s row and
  // prints "999B/s".
  return fmt::format("{:.0f}{}", std::nearbyint(std::min(value, 999.0)), chosen.name);
}

TrafficSums filter_traffic_interfaces(std::span<const AdapterRow> rows) {
  TrafficSums sums;
  for (const AdapterRow& row : rows) {
    if (is_skipped_adapter(row.name)) continue;
    sums.upload = saturating_add(sums.upload, growth(row.sent_now, row.sent_before));
    sums.download = saturating_add(sums.download, growth(row.received_now, row.received_before));
    // Tests the running totals, not the growth, so an adapter that is idle now but has carried
    // traffic is still listed.
    if (row.sent_now != 0 || row.received_now != 0) sums.interfaces.push_back(row.name);
  }
  std::ranges::sort(sums.interfaces);
  return sums;
}

std::string traffic_tooltip(const GlobalTrafficSnapshot& snapshot) {
  if (!snapshot.enabled) return std::string(kTrafficTooltipProduct);
  return fmt::format("{}\n↑ {}\n↓ {}", kTrafficTooltipProduct, format_traffic_rate(snapshot.upload_bytes_per_second),
                     format_traffic_rate(snapshot.download_bytes_per_second));
}

GlobalTrafficMonitor::GlobalTrafficMonitor(TaskRuntime& runtime, const platform::NetworkCounterSource& counters,
                                           const Clock& clock, TrafficDisplay& display, TrafficMonitorOptions options)
    : runtime_(runtime),
      shared_(std::make_shared<Shared>(counters, clock, display, options)) {}

GlobalTrafficMonitor::Shared::Shared(const platform::NetworkCounterSource& counters, const Clock& clock,
                                     TrafficDisplay& display, TrafficMonitorOptions options)
    : counters(counters), clock(clock), display(display), options(options) {}

GlobalTrafficMonitor::~GlobalTrafficMonitor() {
  stop();
  // A sample being published finishes first; every later one sees the stop and leaves the display alone.
  const std::scoped_lock wait(shared_->publishing);
}

void GlobalTrafficMonitor::start(bool enabled) {
  shared_->enabled.store(enabled);
  shared_->stop.store(false);
  // The flags are stored before this, so a new loop sees them at its first tick, and a repeated
  // call updates them without spawning a second loop.
  if (started_.exchange(true)) return;
  loop_ = runtime_.spawn(traffic_monitor_loop(runtime_, shared_));
}

// Shows the switch at once with a zero snapshot instead of waiting for the loop's next tick.
void GlobalTrafficMonitor::apply_display(bool enabled) {
  shared_->enabled.store(enabled);
  const GlobalTrafficSnapshot snapshot = zero_snapshot(enabled, shared_->clock);
  const std::scoped_lock publishing(shared_->publishing);
  store_and_send(*shared_, snapshot);
  show_in_tray(*shared_, traffic_tooltip(snapshot));
}

void GlobalTrafficMonitor::stop() {
  shared_->stop.store(true);
  loop_.cancel();
}

std::optional<GlobalTrafficSnapshot> GlobalTrafficMonitor::latest() const {
  auto latest = shared_->latest.lock();
  if (!latest) return std::nullopt;
  return **latest;
}

// Both callers hold the publishing mutex, which keeps the stored snapshot and the one sent to the
// page in the same order.
void GlobalTrafficMonitor::store_and_send(Shared& shared, const GlobalTrafficSnapshot& snapshot) {
  // A damaged store is passed over; the page still hears of the sample.
  if (auto latest = shared.latest.lock()) **latest = snapshot;
  shared.display.emit_traffic(snapshot);
}

void GlobalTrafficMonitor::show_in_tray(Shared& shared, const std::string& tooltip) {
  shared.display.show_traffic_tooltip(tooltip);
}

void GlobalTrafficMonitor::publish(Shared& shared, const GlobalTrafficSnapshot& snapshot, std::string& last_tooltip) {
  const std::scoped_lock publishing(shared.publishing);
  // Tested under the mutex, so once the destructor has set the flag and obtained the lock, no
  // later sample gets past this line.
  if (shared.stop.load()) return;
  store_and_send(shared, snapshot);
  std::string tooltip = traffic_tooltip(snapshot);
  // Steady traffic keeps the text, and the tray is left alone.
  if (tooltip == last_tooltip) return;
  last_tooltip = tooltip;
  show_in_tray(shared, tooltip);
}

// Takes the shared state by value so that the coroutine frame keeps it alive. Ticks are scheduled
// on the real steady clock, while the intervals used for rates come from the injected clock.
asio::awaitable<void> GlobalTrafficMonitor::traffic_monitor_loop(TaskRuntime& runtime, std::shared_ptr<Shared> shared) {
  const auto period = shared->options.period;
  std::map<std::string, platform::AdapterTotals, std::less<>> previous;
  bool baseline = false;
  auto previous_sample = shared->clock.steady_now();
  std::string last_tooltip;
  auto next_tick = std::chrono::steady_clock::now();

  while (true) {
    const auto wait = next_tick - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) {
      const bool waited = co_await sleep_for(wait);
      if (!waited) co_return;
    }
    // A tick held up by a busy system is skipped, not made up for.
    const auto now = std::chrono::steady_clock::now();
    // With a period of 1 s, a tick due at 10.0 and handled at 12.3 moves on to 13.0, keeping the
    // original rhythm. The period must be positive or this never ends.
    do next_tick += period;
    while (next_tick <= now);

    if (shared->stop.load()) co_return;
    if (!shared->enabled.load()) {
      // Forces a new baseline on re-enabling, so bytes moved while disabled are not reported as
      // one burst.
      baseline = false;
      continue;
    }

    auto read = [&counters = shared->counters] { return counters.read_totals(); };
    auto totals = co_await runtime.run_blocking(std::move(read));
    if (!totals) co_return;
    // The adapters could not be read this time: the baseline stays, the next tick tries again.
    if (!*totals) continue;

    std::vector<AdapterRow> rows;
    std::map<std::string, platform::AdapterTotals, std::less<>> current;
    for (const platform::AdapterTotals& adapter : **totals) {
      const auto before = previous.find(adapter.name);
      // An adapter seen for the first time has no earlier count: it adds nothing yet.
      const platform::AdapterTotals& earlier = before == previous.end() ? adapter : before->second;
      rows.push_back(AdapterRow{adapter.name, adapter.sent, adapter.received, earlier.sent, earlier.received});
      current.insert_or_assign(adapter.name, adapter);
    }
    // Replaced whole, so an adapter that vanished is forgotten and counts as new if it returns.
    previous = std::move(current);

    const auto sampled = shared->clock.steady_now();
    // The rows just built may span a disabled stretch, so they are dropped and only the counters
    // and the time are kept.
    if (!baseline) {
      previous_sample = sampled;
      baseline = true;
      publish(*shared, zero_snapshot(true, shared->clock), last_tooltip);
      continue;
    }
    // After a failed read both the old counters and the old time remain, so growth over two
    // periods is divided by two periods.
    const double seconds =
        std::max(kShortestInterval, std::chrono::duration<double>(sampled - previous_sample).count());
    previous_sample = sampled;
    TrafficSums sums = filter_traffic_interfaces(rows);
    // Asked again because the switch may have changed during the blocking read; a late sample
    // could otherwise replace the zeros from apply_display.
    if (!shared->enabled.load()) {
      baseline = false;
      continue;
    }
    // For example, 3145728 bytes received in 1.5 s become 2097152 a second, shown as "2.0M/s".
    publish(*shared,
            GlobalTrafficSnapshot{.enabled = true,
                                  .upload_bytes_per_second = rate_of(sums.upload, seconds),
                                  .download_bytes_per_second = rate_of(sums.download, seconds),
                                  .sampled_at = Timestamp::from_sys_time(shared->clock.now()),
                                  .interfaces = std::move(sums.interfaces)},
            last_tooltip);
  }
}

}  // namespace brimvale::core
