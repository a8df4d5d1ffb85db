#pragma once
// What the node list, node picks and the OpenAI failover group reach of the application: the file
// system and stores, the configuration-change lock, the core's run identity, the task runtime for the
// controller client and the blocking reads, the cost resolution of AI routing and the stability
// manager. The application wires the real ones once; tests wire their own.
//
// Some neighbours may be missing. Without a cost resolver no node has a known traffic multiplier, so
// each is judged as a node of unknown cost by the preferences' budget, and a node's metadata is the
// verdict its name gives. Without a stability manager no node is held back, no ranking is shown and
// nothing is told about a selection, as for a manager whose scope is another profile.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "config/effective.h"
#include "core/runtime.h"
#include "nodes/node_selection.h"
#include "platform/file_system.h"
#include "records/ai_routing.h"
#include "records/cost.h"
#include "records/node_metadata.h"
#include "records/settings.h"
#include "storage/config_mutation.h"
#include "storage/profile_store.h"
#include "util/result.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

namespace brimvale::nodes {

using profiles::ResolvedNodeCosts;

// The cost map of a profile's preferences against its revision's source text.
using NodeCostResolver =
    std::function<Result<ResolvedNodeCosts>(const CostPreferences& preferences, std::string_view source)>;

// The cost map of a profile revision's nodes by the preferences, and the metadata of the proxies its
// source names, by name (with "manual" where the preferences' multiplier applies).
struct NodeCostAnalysis {
  ResolvedNodeCosts costs;
  std::map<std::string, NodeMetadata> metadata;
};
// The analysis of the revision's source by the preferences; a wired one may keep it between calls.
using RevisionNodeCosts = std::function<Result<std::shared_ptr<const NodeCostAnalysis>>(
    const std::filesystem::path& data_dir, const Uuid& profile_id, const Uuid& revision_id,
    const CostPreferences& preferences)>;

// The stability manager of AI routing, as node selection uses it. Each call takes the manager's own lock.
class StabilityControl {
 public:
  virtual ~StabilityControl() = default;
  [[nodiscard]] virtual StabilityStatus status_snapshot() const = 0;
  // False while the node is held back within the manager's scope of that profile and revision.
  [[nodiscard]] virtual bool allows_node(const Uuid& profile_id, const Uuid& revision_id, std::string_view node) const = 0;
  // Records the scope the failover group is now chosen for and clears the manual pause.
  virtual void set_selection_target(const Uuid& profile_id, const Uuid& revision_id,
                                    const std::optional<core::CoreRunIdentity>& run) = 0;
  virtual void mark_state_changed() = 0;
  virtual void pause_for_manual_selection() = 0;
  virtual void wake() = 0;
};

struct SelectionTiming {
  // Each read of one group, and the failover group's write.
  std::chrono::steady_clock::duration group_read_limit = std::chrono::milliseconds(1500);
  std::chrono::steady_clock::duration group_write_limit = std::chrono::milliseconds(1500);
  // How long a pick waits for another configuration change, and how often it looks.
  std::chrono::steady_clock::duration lock_wait_limit = std::chrono::milliseconds(2000);
  std::chrono::steady_clock::duration lock_retry_step = std::chrono::milliseconds(25);
};

struct SelectionServices {
  platform::FileSystem& fs;
  const storage::ProfileStore& store;
  TaskRuntime& tasks;
  ConfigurationMutationGuard& mutation_guard;
  CurrentRunIdentity current_run;
  // The data folder, laid out (the application's own resolution).
  std::function<Result<std::filesystem::path>()> data_folder;
  // The stored settings with their user rules (the application's own reader).
  std::function<Result<AppSettings>(const std::filesystem::path& data_dir)> load_settings;
  NodeCostResolver resolve_node_costs = {};        // empty: not wired
  RevisionNodeCosts revision_node_costs = {};      // empty: the source read, the resolver's costs, the names' verdicts
  StabilityControl* stability = nullptr;           // none: no stability manager runs
  SelectionTiming timing = {};
};

inline constexpr std::string_view kSelectionStepFaultText = "节点状态读取中断";

// The cost map: the resolver's, or without one the preferences' budget with no known multiplier.
[[nodiscard]] Result<ResolvedNodeCosts> resolve_node_costs(const SelectionServices& services,
                                                           const CostPreferences& preferences, std::string_view source);
// The known multiplier of a node, by its name as written or as the policy keeps it; none when unknown
// or not in the map.
[[nodiscard]] std::optional<double> lookup_node_cost(const ResolvedNodeCosts& costs, std::string_view node);
// Always in mode "quality"; in mode "value" a known multiplier within the maximum (or no maximum), an
// unknown one only when unknown costs are allowed.
[[nodiscard]] bool node_within_cost_budget(const ResolvedNodeCosts& costs, std::string_view node);
// The verdicts of the names the source's `proxies` list holds, by name (the first of a name wins).
[[nodiscard]] Result<std::map<std::string, NodeMetadata>> node_metadata_for_source(std::string_view source);
// The wired analysis of the revision, or without one the revision's source read, the cost map by
// resolve_node_costs and the metadata by node_metadata_for_source.
[[nodiscard]] Result<std::shared_ptr<const NodeCostAnalysis>> analyse_revision_node_costs(
    const SelectionServices& services, const std::filesystem::path& data_dir, const Uuid& profile_id,
    const Uuid& revision_id, const CostPreferences& preferences);

// Runs `body` on the blocking pool; an abnormal end is the Runtime kSelectionStepFaultText.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(TaskRuntime& tasks, F body) {
  auto running = tasks.run_blocking(std::move(body));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(AppError::runtime(std::string(kSelectionStepFaultText)));
  co_return std::move(*outcome);
}

}  // namespace brimvale::nodes
