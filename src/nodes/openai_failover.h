#pragma once
// The OpenAI failover group in its automatic Selector form: a plain selector in the core whose exit
// this application chooses. A synchronisation brings the running core's group into line with the
// profile's policy: unless a manual pick is stored, the first eligible candidate of the policy is set
// through the controller and confirmed by reading the group back.
//
// Callers hold the configuration-change lock for the whole call (clearing the group's manual pick,
// the commit of a generated policy, the policy apply). Stored documents and the core can still change
// beside it, so the automatic-selection check runs again before the first read, after it, before the
// write, after the write and after the read-back; a changed condition ends the call with an outcome,
// never an error. The only waits are the two reads and the write, each bounded by its limit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/mihomo_api.h"
#include "core/runtime.h"
#include "nodes/selection_services.h"
#include "records/ai_policy.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

enum class GroupSyncOutcome : std::uint8_t {
  Selected,        // the group stands on the chosen candidate (already, or confirmed on read-back)
  ManualPickKept,  // a manual pick is stored; the core was not asked
  NotApplicable,   // routing mode, policy or the check rule it out before any write
  NoEligibleNode,  // no selected node passes the candidate filter
  Unconfirmed,     // unexpected shape, a changed context, or a read-back that does not show the candidate
};

// "selected", "manual_pick_kept", "not_applicable", "no_eligible_node", "unconfirmed".
[[nodiscard]] std::string_view group_sync_outcome_word(GroupSyncOutcome outcome);

struct GroupSyncResult {
  GroupSyncOutcome outcome = GroupSyncOutcome::Unconfirmed;
  std::optional<CoreJson> entry;  // the group as the core last showed it, where the outcome keeps one
};

struct FailoverSyncRequest {
  std::filesystem::path data_dir;
  std::optional<core::CoreRunIdentity> run;  // the core run the caller saw
  Uuid profile_id;
  Uuid revision_id;        // the revision the core runs
  Uuid mode_revision;      // the outbound-mode revision the caller saw
  Uuid hold_off_revision;  // where the stability manager's hold-offs are looked up
};

// Whether the group may still be chosen automatically: the context is the active one, the settings
// read, the mode revision is unchanged, no legacy fixed outbound, mode "ai", the controller port and
// secret are the client's, and no manual pick is stored. Any failure reads as false.
[[nodiscard]] bool is_openai_manual_pick_current(const SelectionServices& services, const FailoverSyncRequest& request,
                                                 std::uint16_t controller_port, std::string_view controller_secret);

// The first of `selected_nodes`, in stored order, in exactly one supported region, within the cost
// budget, not held back by the stability manager, not "REJECT", and a member of the group: the name the
// group lists it under (the policy keeps a node trimmed, the group as the profile writes it).
[[nodiscard]] std::optional<std::string> first_eligible_failover_candidate(
    const OpenAiPolicy& policy, const ResolvedNodeCosts& costs, const StabilityControl* stability,
    const Uuid& profile_id, const Uuid& hold_off_revision, const CoreJson& group);

// The synchronisation. Failures of the stored-document reads, of the controller client and of either
// group read are returned; the write's own failures never are: the read-back alone decides.
[[nodiscard]] asio::awaitable<Result<GroupSyncResult>> sync_openai_group_selection(SelectionServices services,
                                                                                  FailoverSyncRequest request);

}  // namespace brimvale::nodes
