#pragma once
// The commit of a generated AI routing policy: after the generation benchmarked a profile's nodes, the
// policy is checked against what the generation relied on (outbound mode, active revision, cost
// preferences), built into the profile's effective configuration and stored as a new revision. For the
// active profile the configuration goes to the running core as one staged change with rollback and the
// failover group's exit is chosen on the same core run; an inactive profile's revision is only tested
// and made its own active revision.
//
// The whole commit holds the configuration-change lock, taken without waiting.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/runtime.h"
#include "nodes/openai_failover.h"
#include "records/ai_policy.h"
#include "routing/staged_change.h"
#include "storage/config_mutation.h"
#include "storage/profile_store.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::ai {

inline constexpr std::string_view kInputsChangedText = "筛选期间配置或成本策略已变化，请重新生成";  // Conflict
inline constexpr std::string_view kProfileWithoutRevisionText = "配置没有活动版本";                 // NotFound

// What became of the failover group's exit after a commit.
using GroupSyncOutcome = nodes::GroupSyncOutcome;

// What a generation relied on when it began: a commit of its policy is refused once any of it changed.
struct PolicyGenerationCheck {
  Uuid expected_revision;
  Uuid mode_revision;
  std::uint64_t cost_revision = 0;
  std::optional<core::CoreRunIdentity> run_identity;  // none: no core ran for the profile
};

// The policy to commit for a profile; a generated one comes with its check.
struct PolicyCommitInput {
  Uuid profile_id;
  OpenAiPolicy policy;
  std::optional<PolicyGenerationCheck> check;
};

// The failover group's exit to choose after a commit on the recorded core run.
struct GroupSyncRequest {
  std::filesystem::path data_dir;
  Uuid profile_id;
  Uuid revision_id;  // the new revision
  core::CoreRunIdentity run;
  Uuid mode_revision;
  Uuid hold_off_revision;  // the revision before the commit
};

struct PolicyCommitServices {
  // With the node rules of the failover group.
  routing::StagedChangeServices staged;
  ConfigurationMutationGuard& mutation_guard;
  // The generation's own check that it was not asked to stop; empty: nothing can stop it.
  std::function<Result<void>()> ensure_not_cancelled = {};
  std::function<std::optional<core::CoreRunIdentity>()> current_run;
  // Chooses the group's exit (the application wires sync_openai_group_selection). Not given: the
  // exit stays as the core chose it, and the commit of the active profile on the same run answers
  // Unconfirmed.
  std::function<asio::awaitable<Result<GroupSyncOutcome>>(GroupSyncRequest request)> sync_group = {};
  // Tells the stability manager that the active profile changed; empty while there is none.
  std::function<void()> sync_stability = {};
};

// The commit. NotApplicable whenever no exit was chosen (always without a check); a failed choice is
// Unconfirmed (the commit stays).
[[nodiscard]] asio::awaitable<Result<GroupSyncOutcome>> apply_openai_failover_group(PolicyCommitServices services,
                                                                                   PolicyCommitInput input);

// Turns a profile's policy off (enabled and automatic maintenance false, everything else kept) through
// the commit without a check; the policy committed.
[[nodiscard]] asio::awaitable<Result<OpenAiPolicy>> disable_openai_policy(PolicyCommitServices services,
                                                                         Uuid profile_id);

// The commit of saved cost preferences: `openai-costs.json` first, then the active configuration. When
// either write fails both are put back (active.yaml removed when there was none) and the write's
// failure returned, or the put-back's own failure when that fails too.
struct CostCommit {
  Uuid profile_id;
  const CostPreferences& costs;
  std::string_view active_config;
  const CostPreferences& previous_costs;
  std::optional<std::string_view> previous_active_config;
};
[[nodiscard]] Result<void> save_openai_costs_with_active_config(const storage::ProfileStore& store,
                                                                const std::filesystem::path& data_dir,
                                                                const CostCommit& commit);

}  // namespace brimvale::ai
