#pragma once
// Judgements over the group entries of the core's proxy list (`GET proxies`, `GET proxies/{group}`):
// which groups take a manual choice, who is still a member, when the OpenAI failover group's stored
// pick counts as paused, how an entry read back after a write is judged; and whether the profile,
// revision and core run a request was made for are still the active ones.
//
// The entries are the core's answers, outside input: a missing key reads as null, a value is text
// only when it is a JSON string, a member of `all` counts only when it is a string, and every
// comparison is exact bytes, but with the policy's names, which are kept trimmed. An entry of any other
// shape gets "no" or nothing, never an exception.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/effective.h"
#include "core/mihomo_api.h"
#include "core/runtime.h"
#include "platform/file_system.h"
#include "records/ai_policy.h"
#include "records/node_selection.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::nodes {

using core::CoreJson;

// The OpenAI failover group, recognised by its exact name.
using profiles::kOpenAiGroupName;

inline constexpr std::string_view kNoManualChoiceText = "该策略组不支持手动选点";                   // InvalidInput
inline constexpr std::string_view kNodeLeftGroupText = "节点已不在此策略组中，请刷新后重新选择";  // Conflict
inline constexpr std::string_view kContextChangedText = "配置或运行状态已变化，请刷新后重新选点";  // Conflict

// The group kinds whose node can be chosen.
inline constexpr std::string_view kSelectorType = "Selector";
inline constexpr std::string_view kUrlTestType = "URLTest";
inline constexpr std::string_view kFallbackType = "Fallback";
// The member a group shows as `now` while it rejects.
inline constexpr std::string_view kRejectMember = "REJECT";

// The value of `key` when it is a non-empty string.
[[nodiscard]] std::optional<std::string> group_string_field(const CoreJson& entry, std::string_view key);

// A Selector, URLTest or Fallback group (else InvalidInput kNoManualChoiceText) whose `all` lists
// `node` (else Conflict kNodeLeftGroupText).
[[nodiscard]] Result<void> ensure_group_member(const CoreJson& entry, std::string_view node);

// Whether the policy selected the node: the policy keeps a node by its trimmed name, the core and the
// page name it as written.
[[nodiscard]] bool among_selected_nodes(const OpenAiPolicy& policy, std::string_view node);

// The member of the group's `all` that the policy's (trimmed) name stands for, as the core names it: the
// first whose trimmed name it is. None when no member is.
[[nodiscard]] std::optional<std::string> member_named(const CoreJson& entry, std::string_view identity);

// A Selector, the node's name in exactly one supported region, the node among the policy's selected
// nodes, and a member of the group.
[[nodiscard]] bool is_eligible_selector_member(const CoreJson& entry, const OpenAiPolicy& policy, std::string_view node);

// The stored manual pick when it no longer is an eligible member while the group, a Selector of an
// enabled policy of benchmark version 2 or later, stands on "REJECT"; nothing otherwise.
[[nodiscard]] std::optional<std::string> paused_manual_node(const CoreJson& entry, const OpenAiPolicy& policy,
                                                            const std::optional<std::string>& manual_node);

// The kind as before the write, a non-empty `now`, and for URLTest and Fallback a string `fixed`.
[[nodiscard]] bool is_plausible_group_readback(const CoreJson& after, const CoreJson& before);

// Whether the entry shows `node` as the choice (`now` of a Selector, `fixed` of URLTest and
// Fallback), or without a node, automatic selection (an empty `fixed`; a Selector never matches).
[[nodiscard]] bool group_selection_matches(const CoreJson& entry, const std::optional<std::string>& node);

// The core's current run identity, asked only when needed.
using CurrentRunIdentity = std::function<std::optional<core::CoreRunIdentity>()>;

// True when `state.json` names the expected profile and revision as active and the core runs as the
// recorded run; a failed read of `state.json` is returned.
[[nodiscard]] Result<bool> is_active_context_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                     const Uuid& expected_profile, const Uuid& expected_revision,
                                                     const std::optional<core::CoreRunIdentity>& recorded_run,
                                                     const CurrentRunIdentity& current_run);
[[nodiscard]] Result<bool> is_active_context_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                     const Uuid& expected_profile, const Uuid& expected_revision,
                                                     const std::optional<core::CoreRunIdentity>& recorded_run,
                                                     core::MihomoRuntime& runtime);

// Conflict kContextChangedText.
[[nodiscard]] AppError context_changed_error();

// The result of a pick or clear; `groupType`, `now` and `fixed` from the entry read back by the
// non-empty-string rule, all none without one.
[[nodiscard]] NodeSelectionResult build_node_selection_result(WriteState state, std::string group,
                                                              const CoreJson* read_back,
                                                              std::optional<std::string> manual_node);

// The compact JSON text of the result.
[[nodiscard]] std::string serialize_node_selection_result(const NodeSelectionResult& result);

}  // namespace brimvale::nodes
