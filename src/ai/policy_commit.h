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
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::ai {

inline constexpr std::string_view kInputsChangedText = "筛选期间配置或成本策略已变化，请重新生成";  // Conflict
inline constexpr std::string_view kProfileWithoutRevisionText = "配置没有活动版本";                 // NotFound

// What became of the failover group's exit after a commit.
using GroupSyncOutcome = nodes::GroupSyncOutcome;

// What the generation hands over: its policy and what it relied on when it began.
struct PolicyCommitInput {
  Uuid profile_id;
  OpenAiPolicy policy;
  Uuid expected_revision;
  Uuid mode_revision;
  std::uint64_t cost_revision = 0;
  std::optional<core::CoreRunIdentity> run_identity;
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

// The commit. NotApplicable whenever no exit was chosen; a failed choice is Unconfirmed (the commit
// stays).
[[nodiscard]] asio::awaitable<Result<GroupSyncOutcome>> apply_openai_failover_group(PolicyCommitServices services,
                                                                                   PolicyCommitInput input);

}  // namespace brimvale::ai
