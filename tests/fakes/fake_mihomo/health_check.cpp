/*
 * Runs a detached thread for each group of the three tested types, which checks the members at
 * once and then after each interval. The generation number taken at the start ties a thread to its
 * configuration: it is compared before a check and during the wait, so a newer load ends the old
 * threads without any signal.
 */
#include "health_check.h"

#include "control.h"
#include "delay_test.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace fake_mihomo {
namespace {

constexpr auto kGenerationPoll = std::chrono::milliseconds(100);

bool checks_enabled() {
  const nlohmann::json control = current_control();
  const auto it = control.find("healthChecks");
  return it == control.end() || !it->is_boolean() || it->get<bool>();
}

void check_group(CoreState& state, const GroupEntry& group, std::uint64_t generation) {
  if (!checks_enabled() || state.generation() != generation) return;
  // Text that does not parse becomes empty ranges, which accept any status.
  const StatusRanges expected = parse_expected(group.expected_status).value_or(StatusRanges{});
  std::vector<std::future<DelayOutcome>> tests;
  for (const auto& member : group.members)
    tests.push_back(std::async(std::launch::async, [&state, &group, &expected, member] {
      return run_delay_test(state, member, group.test_url, group.timeout_ms, expected);
    }));
  // Waits for every test, so the group is marked checked only after all members have their results
  // recorded.
  for (auto& test : tests) (void)test.get();
  state.health_checked(group.name);
}

// Sleeps one interval in short steps; false once another configuration was loaded.
bool wait_interval(const CoreState& state, std::uint64_t generation, long seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (state.generation() != generation) return false;
    std::this_thread::sleep_for(kGenerationPoll);
  }
  return state.generation() == generation;
}

}  // namespace

void start_health_checks(CoreState& state) {
  const std::uint64_t generation = state.generation();
  for (const GroupEntry& group : state.config().groups) {
    if (group.type != "URLTest" && group.type != "Fallback" && group.type != "LoadBalance") continue;
    // The group is copied because the thread outlives this loop; the state is held by reference
    // and must outlive the thread.
    std::thread([&state, group, generation] {
      check_group(state, group, generation);
      if (group.interval_s <= 0) return;
      while (wait_interval(state, generation, group.interval_s))
        if (!group.lazy || state.take_used(group.name)) check_group(state, group, generation);
    }).detach();
  }
}

}  // namespace fake_mihomo
