#pragma once
// Node cost preferences of a profile: the stored document `openai-costs.json`, the `input` argument
// of `save_openai_costs` and the cost view returned to the page. Unknown keys are skipped by every
// reader here, so a document written by a newer version still reads.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale {

// How the AI policy weighs cost against quality.
enum class CostMode : std::uint8_t { Quality, Value };

// One node's manual multiplier as stored, under the node's name.
struct NodeCost {
  std::string identity;  // 64 hexadecimal digits tying the entry to the node it was set for (checked by the caller)
  double multiplier = 0;
  bool operator==(const NodeCost&) const = default;
};

// The content of `openai-costs.json`. A value-initialised record is the default of a missing file.
struct CostPreferences {
  std::uint64_t revision = 0;
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;  // none: no budget
  bool allow_unknown = false;
  std::map<std::string, NodeCost> nodes;  // ascending byte order of the name; a repeated name keeps its later entry
  bool operator==(const CostPreferences&) const = default;
};

// One node of the `save_openai_costs` input.
struct CostRow {
  std::string name;
  std::optional<double> multiplier;
  bool operator==(const CostRow&) const = default;
};

// The `input` argument of `save_openai_costs`.
struct CostInput {
  Uuid profile_id;
  Uuid profile_revision;
  std::uint64_t revision = 0;
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::vector<CostRow> nodes;
  bool operator==(const CostInput&) const = default;
};

// One node of the cost view.
struct CostRowView {
  std::string name;
  std::optional<double> multiplier;         // in force for the node
  std::optional<double> manual_multiplier;  // the user's own
  nlohmann::ordered_json metadata;          // the node's region and multiplier metadata record, written as given
  bool operator==(const CostRowView&) const = default;
};

// The result of `get_openai_costs` and `save_openai_costs`.
struct OpenAiCostsView {
  Uuid profile_id;
  Uuid profile_revision;
  std::uint64_t revision = 0;
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::vector<CostRowView> nodes;
  bool operator==(const OpenAiCostsView&) const = default;
};

// The bounds every stored or saved set of preferences keeps, and the one text for breaking any of them.
inline constexpr std::size_t kMaxCostNodes = 300;
inline constexpr double kMinMultiplier = 0.01;
inline constexpr double kMaxMultiplier = 1000;
inline constexpr std::size_t kMaxCostNodeNameBytes = 2048;
inline constexpr std::size_t kNodeIdentityLength = 64;
inline constexpr std::string_view kCostPreferencesLimitsText = "倍率需在 0.01～1000 之间，最多设置 300 个显式节点";

// InvalidInput kCostPreferencesLimitsText unless: at most kMaxCostNodes nodes; `maxMultiplier` none
// or finite within [kMinMultiplier, kMaxMultiplier]; every node named by 1 to kMaxCostNodeNameBytes
// bytes, with a finite multiplier in the same range and an identity of exactly 64 hexadecimal digits
// (either case: matching a node is the caller's business).
[[nodiscard]] Result<void> validate_cost_preferences(const CostPreferences& preferences);

// The raw bytes of `openai-costs.json`.
[[nodiscard]] Result<CostPreferences> deserialize_cost_preferences(std::string_view bytes);
// The `input` argument of `save_openai_costs`.
[[nodiscard]] Result<CostInput> deserialize_cost_input(const json::Value& value);

// The pretty text of `openai-costs.json`; an Io error when a multiplier is not finite.
[[nodiscard]] Result<std::string> render_cost_preferences(const CostPreferences& preferences);
// Fails as render_cost_preferences does; for writers that embed the preferences elsewhere.
[[nodiscard]] Result<void> require_finite_numbers(const CostPreferences& preferences);

// Keys in table order; `nodes` of the preferences as an object in name order.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeCost& cost);
[[nodiscard]] nlohmann::ordered_json to_json_value(const CostPreferences& preferences);
[[nodiscard]] nlohmann::ordered_json to_json_value(const CostRowView& row);
[[nodiscard]] nlohmann::ordered_json to_json_value(const OpenAiCostsView& view);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<CostMode> {
  static constexpr Word<CostMode> words[] = {{"quality", CostMode::Quality}, {"value", CostMode::Value}};
};

template <>
struct Record<NodeCost> {
  static constexpr std::string_view name = "NodeCost";
  static constexpr FieldSpec fields[] = {
      required<&NodeCost::identity>("identity"),
      required<&NodeCost::multiplier>("multiplier"),
  };
};

template <>
struct Record<CostPreferences> {
  static constexpr std::string_view name = "CostPreferences";
  static constexpr FieldSpec fields[] = {
      required<&CostPreferences::revision>("revision"),
      required<&CostPreferences::mode>("mode"),
      optional<&CostPreferences::max_multiplier>("maxMultiplier"),
      required<&CostPreferences::allow_unknown>("allowUnknown"),
      required<&CostPreferences::nodes>("nodes"),
  };
};

template <>
struct Record<CostRow> {
  static constexpr std::string_view name = "CostRow";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&CostRow::name>("name"),
      optional<&CostRow::multiplier>("multiplier"),
  };
};

template <>
struct Record<CostInput> {
  static constexpr std::string_view name = "CostInput";
  // A key the command does not know is a mistake of the caller's, as for every other command.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&CostInput::profile_id>("profileId"),
      required<&CostInput::profile_revision>("profileRevision"),
      required<&CostInput::revision>("revision"),
      required<&CostInput::mode>("mode"),
      optional<&CostInput::max_multiplier>("maxMultiplier"),
      required<&CostInput::allow_unknown>("allowUnknown"),
      required<&CostInput::nodes>("nodes"),
  };
};

}  // namespace brimvale::json
