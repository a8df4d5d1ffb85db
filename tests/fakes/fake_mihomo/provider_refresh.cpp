/*
 * Keeps the providers of the applied configuration fresh, with one detached thread for each
 * provider that has an interval and loaded something. A thread remembers the generation it was
 * started under and ends once the state reports another one. Results are handed over together with
 * that generation, so a fetch that was under way during a new apply cannot change the new
 * configuration.
 */
#include "provider_refresh.h"

#include "logger.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace fake_mihomo {
namespace {

// Bounds how long a thread of a replaced configuration sleeps before it notices.
constexpr auto kGenerationPoll = std::chrono::milliseconds(20);

// Waits until `until`, or gives false as soon as another configuration replaced this one.
bool wait_in_generation(const CoreState& state, std::uint64_t generation, std::chrono::system_clock::time_point until) {
  while (std::chrono::system_clock::now() < until) {
    if (state.generation() != generation) return false;
    // The shorter of the poll step and the time left, so the wait does not overshoot `until` by a
    // whole step.
    std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(kGenerationPoll, until - std::chrono::system_clock::now()));
  }
  // Checked once more because `until` may already have passed, in which case the loop never
  // looked.
  return state.generation() == generation;
}

void refresh_once(CoreState& state, std::uint64_t generation, ProviderLoad& load, const std::string& home) {
  // Three outcomes: an error, an empty optional for unchanged content, or the new proxies. The
  // first two leave the state as it was.
  auto refreshed = refresh_provider(load, home);
  if (!refreshed) {
    core_log("error", fmt::format("[Provider] {} pull error: {}", load.name, refreshed.error()));
    return;
  }
  if (!*refreshed) {
    core_log("debug", fmt::format("[Provider] {}'s content doesn't change", load.name));
    return;
  }
  if (load.kind == "proxy") state.set_provider_proxies(generation, load.name, std::move(**refreshed));
  core_log("info", fmt::format("[Provider] {}'s {} update", load.name, load.kind == "proxy" ? "proxies" : "rules"));
}

void refresh_loop(CoreState& state, std::uint64_t generation, ProviderLoad load, std::string home) {
  if (load.stale) {
    core_log("warning", fmt::format("[Provider] {} not updated for a long time, force refresh", load.name));
    if (state.generation() != generation) return;
    refresh_once(state, generation, load, home);
  }
  for (;;) {
    // The deadline is worked out anew each round from the thread's own `load`, which
    // refresh_provider receives by reference; the loop depends on updated_at moving forward there.
    if (!wait_in_generation(state, generation, load.updated_at + load.interval)) return;
    refresh_once(state, generation, load, home);
  }
}

}  // namespace

void start_provider_refreshes(CoreState& state, const std::vector<ProviderLoad>& loads, const std::string& home) {
  const std::uint64_t generation = state.generation();
  for (const auto& load : loads) {
    // A provider that loaded nothing at the apply is not fetched again, as a failed first load ends it.
    if (load.interval.count() <= 0 || !load.held) continue;
    // Each thread gets copies of `load` and `home`, as the caller's may be gone by then. `state`
    // is passed by reference and must outlive the threads.
    std::thread(refresh_loop, std::ref(state), generation, load, home).detach();
  }
}

}  // namespace fake_mihomo
