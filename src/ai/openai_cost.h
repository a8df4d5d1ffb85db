#pragma once
// Node identities and the costs of AI routing: which explicit proxies of a profile's source count as
// nodes, the identity of each (the SHA-256 of its entry as the YAML writer emits it alone), the
// effective traffic multiplier of each by the cost preferences, and the cost view of a profile.
//
// Everything here is a pure computation over its inputs, except load_openai_costs_view (which reads
// the profile's documents) and NodeCostCache (which keeps the last analysis behind its own lock).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective.h"
#include "nodes/selection_services.h"
#include "platform/file_system.h"
#include "records/cost.h"
#include "records/node_metadata.h"
#include "storage/profile_store.h"
#include "util/guarded_mutex.h"
#include "util/result.h"
#include "util/uuid.h"
#include "util/yaml_value.h"

namespace brimvale::ai {

using profiles::ResolvedNodeCosts;

inline constexpr std::string_view kCandidateRootNotMappingText = "配置根节点必须是对象";
inline constexpr std::string_view kExplicitProxiesRequiredText =
    "当前 AI 筛选需要订阅中的显式 proxies 节点；仅含 proxy-providers 的配置请先在自选节点页使用";
inline constexpr std::string_view kCostSourceUnreadableText = "无法读取节点成本清单";
inline constexpr std::string_view kNoActiveRevisionText = "请先选用配置版本";

// One explicit proxy node of a profile.
struct BenchmarkCandidate {
  std::string name;        // trimmed: the node's identity in every stored document
  std::string server_key;  // the trimmed `server` in ASCII lower case, else the trimmed name so
  std::string core_name;   // as written: the name the core finds the proxy by
  bool operator==(const BenchmarkCandidate&) const = default;
};

// The explicit `proxies` entries that count as nodes, in list order; the first of a trimmed name wins.
// Config errors: the reader's message, kCandidateRootNotMappingText, kExplicitProxiesRequiredText.
[[nodiscard]] Result<std::vector<BenchmarkCandidate>> extract_benchmark_candidates(std::string_view source);

// Node name -> identity (64 lower-case hex digits), for the candidates' first entries.
using NodeIdentities = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] Result<NodeIdentities> compute_node_identities(std::string_view source);

// Every candidate's identity, effective multiplier and metadata (with "manual" where the preferences'
// multiplier applies), by name.
using nodes::NodeCostAnalysis;
[[nodiscard]] Result<NodeCostAnalysis> analyse_node_costs(const CostPreferences& preferences, std::string_view source);

// The preferences' budget and each identified node's multiplier: the manual one when its stored
// identity is the node's, else the one the name carries, else unknown.
[[nodiscard]] Result<ResolvedNodeCosts> resolve_node_costs(const CostPreferences& preferences, std::string_view source);

// The cost view's rows, by name.
[[nodiscard]] Result<std::vector<CostRowView>> build_cost_rows(const CostPreferences& preferences,
                                                               std::string_view source);

// The cost view of a profile's active revision. Conflict kNoActiveRevisionText without one.
[[nodiscard]] Result<OpenAiCostsView> load_openai_costs_view(platform::FileSystem& fs,
                                                             const storage::ProfileStore& store,
                                                             const std::filesystem::path& data_dir,
                                                             const Uuid& profile_id);

// The last analysis, kept while the same preferences meet the same source again: the node list asks
// every few seconds for the same revision. A revision's source never changes once written, so an
// analysis asked for by revision is found by the data folder, profile, revision and preferences
// without reading the source; one asked for by text, by the preferences and the whole text. One
// analysis is kept: another revision, profile or text takes its place, and a save of the costs drops
// it. The lock is held for the look-up and the store only; a damaged lock makes every call compute
// afresh.
class NodeCostCache {
 public:
  [[nodiscard]] Result<std::shared_ptr<const NodeCostAnalysis>> analyse(const CostPreferences& preferences,
                                                                        std::string_view source);
  [[nodiscard]] Result<std::shared_ptr<const NodeCostAnalysis>> analyse_revision(
      const storage::ProfileStore& store, const std::filesystem::path& data_dir, const Uuid& profile_id,
      const Uuid& revision_id, const CostPreferences& preferences);
  // Drops the kept analysis (the profile's costs were saved).
  void forget();

 private:
  struct RevisionKey {
    std::filesystem::path data_dir;
    Uuid profile_id;
    Uuid revision_id;
    bool operator==(const RevisionKey&) const = default;
  };
  struct Entry {
    CostPreferences preferences;
    std::string source;
    std::optional<RevisionKey> revision;
    std::shared_ptr<const NodeCostAnalysis> analysis;
  };
  [[nodiscard]] std::shared_ptr<const NodeCostAnalysis> keep(Entry entry);
  GuardedMutex<std::optional<Entry>> last_;
};

// Node selection's cost neighbours wired to the cache, as the application wires them.
void use_node_cost_cache(nodes::SelectionServices& services, NodeCostCache& cache);

}  // namespace brimvale::ai
