/*
 * Turns loosely typed JSON group entries into yes/no answers, optional names and errors. The small
 * lookups `member` and `string_field` map every unexpected shape to a null pointer or none, and
 * the judgements are built on them, so few of those need type checks of their own. Eligibility
 * combines the group's type, the region claimed by the node's name, the policy's selection and
 * membership; the paused-pick judgement is its negation under extra conditions. The context check
 * compares stored ids and the core's run, and the result builder copies what a read-back entry
 * shows.
 */
#include "nodes/node_selection.h"

#include <algorithm>
#include <utility>

#include "nodes/node_metadata.h"
#include "storage/settings_store.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace brimvale::nodes {
namespace {

// The member `key` of an object entry; none for a missing key or an entry that is no object.
const CoreJson* member(const CoreJson& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(key);
  // Points into `entry`, so it is valid only while that entry lives unchanged.
  return found == entry.end() ? nullptr : &*found;
}

// The string under `key`, empty or not; none when missing or of another type.
std::optional<std::string_view> string_field(const CoreJson& entry, std::string_view key) {
  const CoreJson* value = member(entry, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // A view into the JSON string, not a copy; callers that hand text out copy it first.
  return std::string_view(value->get_ref<const std::string&>());
}

// An absent or non-string type is an empty optional, which equals no text, so the answer is false.
bool type_is(const CoreJson& entry, std::string_view type) { return string_field(entry, "type") == type; }

// These kinds keep a choice in `fixed`, while a Selector shows it in `now`.
bool is_pinnable_type(std::string_view type) { return type == kUrlTestType || type == kFallbackType; }

bool lists_member(const CoreJson& entry, std::string_view node) {
  const CoreJson* all = member(entry, "all");
  if (all == nullptr || !all->is_array()) return false;
  return std::any_of(all->begin(), all->end(), [node](const CoreJson& item) {
    return item.is_string() && item.get_ref<const std::string&>() == node;
  });
}

}  // namespace

bool among_selected_nodes(const OpenAiPolicy& policy, std::string_view node) {
  // Only the node's side is trimmed: " HK 1 " finds a stored "HK 1", but a stored name with outer
  // spaces would match nothing.
  const std::string_view identity = utf8::trim_white_space(node);
  return std::ranges::any_of(policy.selected_nodes,
                             [identity](const OpenAiNodeScore& score) { return score.name == identity; });
}

std::optional<std::string> member_named(const CoreJson& entry, std::string_view identity) {
  const CoreJson* all = member(entry, "all");
  if (all == nullptr || !all->is_array()) return std::nullopt;
  for (const CoreJson& item : *all) {
    if (!item.is_string()) continue;
    const std::string& name = item.get_ref<const std::string&>();
    // `identity` is compared as given, so it must arrive trimmed. The untrimmed member is returned
    // because `ensure_group_member` compares exact bytes.
    if (utf8::trim_white_space(name) == identity) return name;
  }
  return std::nullopt;
}

std::optional<std::string> group_string_field(const CoreJson& entry, std::string_view key) {
  const auto text = string_field(entry, key);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

Result<void> ensure_group_member(const CoreJson& entry, std::string_view node) {
  const auto type = string_field(entry, "type");
  // The kind is judged before membership, so an unsuitable group gives InvalidInput even when the
  // node is missing too.
  if (!type || (*type != kSelectorType && !is_pinnable_type(*type))) {
    return fail(AppError::invalid_input(std::string(kNoManualChoiceText)));
  }
  if (!lists_member(entry, node)) return fail(AppError::conflict(std::string(kNodeLeftGroupText)));
  return {};
}

bool is_eligible_selector_member(const CoreJson& entry, const OpenAiPolicy& policy, std::string_view node) {
  // The type is tested separately because `ensure_group_member` also accepts URLTest and Fallback.
  return type_is(entry, kSelectorType) && is_supported_region_node(node) && among_selected_nodes(policy, node) &&
         ensure_group_member(entry, node).has_value();
}

std::optional<std::string> paused_manual_node(const CoreJson& entry, const OpenAiPolicy& policy,
                                              const std::optional<std::string>& manual_node) {
  if (!manual_node || !policy.enabled || policy.benchmark_version < 2) return std::nullopt;
  // A missing `now` differs from "REJECT" as well, so it yields nothing.
  if (!type_is(entry, kSelectorType) || string_field(entry, "now") != kRejectMember) return std::nullopt;
  const CoreJson* all = member(entry, "all");
  // Without this check an unreadable member list would make the pick look ineligible and so
  // paused. An empty array passes, and then the pick does count as paused.
  if (all == nullptr || !all->is_array()) return std::nullopt;
  if (is_eligible_selector_member(entry, policy, *manual_node)) return std::nullopt;
  return manual_node;
}

bool is_plausible_group_readback(const CoreJson& after, const CoreJson& before) {
  const auto type = group_string_field(after, "type");
  if (!type || string_field(before, "type") != *type) return false;
  if (!group_string_field(after, "now")) return false;
  // An empty `fixed` is accepted, since it stands for automatic selection: a URLTest with `now`
  // "A" and `fixed` "" passes, one without `fixed` does not.
  if (is_pinnable_type(*type)) return string_field(after, "fixed").has_value();
  return true;
}

bool group_selection_matches(const CoreJson& entry, const std::optional<std::string>& node) {
  const auto type = group_string_field(entry, "type");
  if (!type) return false;
  if (node) {
    if (*type == kSelectorType) return string_field(entry, "now") == *node;
    // The non-empty rule keeps an empty `node` from matching the empty `fixed` of automatic
    // selection.
    if (is_pinnable_type(*type)) return group_string_field(entry, "fixed") == *node;
    return false;
  }
  if (!is_pinnable_type(*type)) return false;
  const auto fixed = string_field(entry, "fixed");
  // A missing `fixed` is not taken for automatic; the empty string must be present.
  return fixed && fixed->empty();
}

Result<bool> is_active_context_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                       const Uuid& expected_profile, const Uuid& expected_revision,
                                       const std::optional<core::CoreRunIdentity>& recorded_run,
                                       const CurrentRunIdentity& current_run) {
  const PersistentAppState state = TRY(storage::load_persistent_state(fs, data_dir));
  // An unset active id equals no expected id. Returning here also spares asking the core for its
  // run.
  if (state.active_profile_id != expected_profile || state.active_revision_id != expected_revision) return false;
  const auto current = current_run();
  // Two absent identities would compare equal, so a run must exist before the comparison counts.
  return current.has_value() && current == recorded_run;
}

Result<bool> is_active_context_current(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                       const Uuid& expected_profile, const Uuid& expected_revision,
                                       const std::optional<core::CoreRunIdentity>& recorded_run,
                                       core::MihomoRuntime& runtime) {
  return is_active_context_current(fs, data_dir, expected_profile, expected_revision, recorded_run,
                                   [&runtime] { return core::core_run_identity(runtime); });
}

AppError context_changed_error() { return AppError::conflict(std::string(kContextChangedText)); }

NodeSelectionResult build_node_selection_result(WriteState state, std::string group, const CoreJson* read_back,
                                                std::optional<std::string> manual_node) {
  NodeSelectionResult result;
  result.write_state = state;
  result.group = std::move(group);
  if (read_back != nullptr) {
    result.group_type = group_string_field(*read_back, "type");
    result.now = group_string_field(*read_back, "now");
    // An empty `fixed` becomes none here, so the result does not tell automatic selection from a
    // missing key.
    result.fixed = group_string_field(*read_back, "fixed");
  }
  result.manual_node = std::move(manual_node);
  return result;
}

std::string serialize_node_selection_result(const NodeSelectionResult& result) {
  return to_compact_json(to_json_value(result));
}

}  // namespace brimvale::nodes
