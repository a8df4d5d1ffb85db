#pragma once
// The answer of a node pick or clear: whether the write is known to have taken, and the group as the
// core showed it afterwards.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "records/ai_routing.h"

namespace brimvale {

struct NodeSelectionResult {
  WriteState write_state = WriteState::Unknown;
  std::string group;                       // as the request named it
  std::optional<std::string> group_type;   // of the entry read back after the write
  std::optional<std::string> now;          // same
  std::optional<std::string> fixed;        // same; an empty `fixed` is none
  std::optional<std::string> manual_node;  // the stored pick of the OpenAI failover group only
  bool operator==(const NodeSelectionResult&) const = default;
};

// `writeState`, `group`, `groupType`, `now`, `fixed`, `manualNode`; absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json_value(const NodeSelectionResult& result);

}  // namespace brimvale
