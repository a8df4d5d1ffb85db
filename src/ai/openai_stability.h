#pragma once
// The stability manager: it keeps the exit of the OpenAI failover group of the active profile on a
// node that still reaches the AI targets, while the core runs. One background loop runs one cycle
// after another (stability_cycle.h); this module holds the state they share, the small operations
// other subsystems use on it (scope refresh, pause for a manual pick, change mark, node filter,
// snapshot), the wake-up notice and the stop flag, and the loop with its cadence.
//
// Locking: one GuardedMutex guards all of StabilityState. It is held only for short reads and
// changes, never across a file read, a controller request, a probe or a wait. The stop flag is an
// atomic; the wake-up notice is a one-permit channel that any thread may signal.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/openai_probe.h"
#include "ai/stability_health.h"
#include "config/effective.h"
#include "core/runtime.h"
#include "nodes/selection_services.h"
#include "platform/file_system.h"
#include "records/ai_routing.h"
#include "records/settings.h"
#include "storage/config_mutation.h"
#include "storage/profile_store.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/result.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

namespace brimvale::ai {

inline constexpr std::string_view kStateUnavailableText = "稳定性状态不可用";
inline constexpr std::string_view kPolicyAppliedText = "策略已应用，等待下一轮稳定性检查";
inline constexpr std::string_view kCycleFailedStatusText = "稳定性检查暂不可用，保留当前节点；没有关闭连接";
inline constexpr std::string_view kCycleFailedLogLine = "稳定性检查暂不可用，保留当前节点；未关闭连接";

using SteadyTime = std::chrono::steady_clock::time_point;

struct CostCacheEntry {
  std::uint64_t revision = 0;
  profiles::ResolvedNodeCosts costs;
};

struct SelectionScope {
  Uuid profile_id;
  Uuid revision_id;
  std::optional<core::CoreRunIdentity> run;
  bool operator==(const SelectionScope&) const = default;
};

struct StabilityState {
  StabilityStatus status;
  std::vector<RankedCandidate> ranking;
  std::optional<std::string> current_exit;
  std::optional<SteadyTime> last_full_check;
  std::optional<SteadyTime> last_escalation;
  std::uint64_t change_count = 0;
  NodeHealthMap node_health;
  NodeFingerprints fingerprints;
  std::optional<core::CoreRunIdentity> verified_run;
  std::optional<CostCacheEntry> cost_cache;
  std::optional<SelectionScope> selection_scope;
  std::optional<Uuid> records_profile_id;
  std::optional<Uuid> records_revision_id;
  bool exit_watch = false;
  bool manual_pause = false;
};

// The loop's pace. Without a watched exit the next cycle may start `slow_earliest` after the last one
// ended and starts by `slow_deadline` without a wake-up notice; with one it may start
// `watched_earliest` after the end and starts by `watched_period` after the last one began.
struct CycleCadence {
  std::chrono::steady_clock::duration slow_earliest = std::chrono::seconds(30);
  std::chrono::steady_clock::duration slow_deadline = std::chrono::seconds(60);
  std::chrono::steady_clock::duration watched_earliest = std::chrono::seconds(2);
  std::chrono::steady_clock::duration watched_period = std::chrono::seconds(8);
};

// What the manager reaches of the application; wired once by the application, by tests with their own.
struct StabilityServices {
  platform::FileSystem& fs;
  const storage::ProfileStore& store;
  TaskRuntime& tasks;
  ConfigurationMutationGuard& mutation_guard;
  std::function<Result<std::filesystem::path>()> data_folder;
  std::function<Result<AppSettings>(const std::filesystem::path& data_dir)> load_settings;
  // The core's run identity while its run state is "running"; none otherwise.
  std::function<std::optional<core::CoreRunIdentity>()> running_core;
  std::function<Result<profiles::ResolvedNodeCosts>(const CostPreferences& preferences, std::string_view source)>
      resolve_node_costs;
  ProbeTargets targets = {};
  // The cycle's controller requests, and the cut of a quick list check.
  std::chrono::steady_clock::duration controller_limit = std::chrono::milliseconds(1500);
  std::chrono::steady_clock::duration list_cut = kQuickListCut;
  CycleCadence cadence = {};
};

class StabilityManager final : public nodes::StabilityControl {
 public:
  // `clock` gives both the UNIX seconds of the records and the monotonic instants of the cycle.
  StabilityManager(asio::any_io_executor executor, const Clock& clock);

  [[nodiscard]] StabilityStatus status_snapshot() const override;
  [[nodiscard]] bool allows_node(const Uuid& profile_id, const Uuid& revision_id, std::string_view node) const override;
  void set_selection_target(const Uuid& profile_id, const Uuid& revision_id,
                            const std::optional<core::CoreRunIdentity>& run) override;
  void mark_state_changed() override;
  void pause_for_manual_selection() override;
  void wake() override;

  // The scope refresh after a change of the active profile, its policy or the outbound mode.
  void sync_with_profile(const StabilityServices& services);

  void request_stop() { stop_.store(true); }
  [[nodiscard]] bool stop_requested() const { return stop_.load(); }

  [[nodiscard]] GuardedMutex<StabilityState>& state() const { return state_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] std::uint64_t now_unix() const;

  // Waits for a wake-up notice until `deadline`; true when a notice was taken.
  [[nodiscard]] asio::awaitable<bool> wait_for_notice(SteadyTime deadline);

 private:
  const Clock& clock_;
  mutable GuardedMutex<StabilityState> state_;
  std::atomic<bool> stop_{false};
  asio::experimental::concurrent_channel<void(std::error_code, bool)> notice_;
};

// Keeps the node records for one profile revision: another profile drops them all, another revision
// of the same profile keeps those still named by the new fingerprints.
void prune_stability_node_records(StabilityState& state, const std::optional<Uuid>& profile_id,
                                  const std::optional<Uuid>& revision_id, std::optional<NodeFingerprints> fingerprints);

// When the next cycle may start and when the wait for a notice ends, after a cycle that began at
// `cycle_started` and ended at `now`.
struct CyclePlan {
  SteadyTime next_earliest;
  SteadyTime wake_deadline;
  bool operator==(const CyclePlan&) const = default;
};
[[nodiscard]] CyclePlan plan_next_cycle(SteadyTime now, SteadyTime cycle_started, bool exit_watch,
                                        const CycleCadence& cadence = {});

// One cycle as the loop runs it: a failure leaves one warning in the log and the failure's status
// message; answers whether the exit is now watched (a damaged lock: not watched).
[[nodiscard]] asio::awaitable<bool> run_reported_cycle(StabilityManager& manager, const StabilityServices& services);

// The loop, started once on the runtime; it ends when it finds the stop flag set. The manager and the
// services must outlive it.
void spawn_stability_loop(StabilityManager& manager, const StabilityServices& services);

}  // namespace brimvale::ai
