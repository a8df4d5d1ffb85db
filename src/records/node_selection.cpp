/*
 * Writes the outcome of a node pick or clear as JSON. The write state goes out as a word, and the
 * remaining fields are copied without any check against each other.
 */
#include "records/node_selection.h"

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const NodeSelectionResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["writeState"] = json::word_of(result.write_state);
  out["group"] = result.group;
  out["groupType"] = result.group_type;
  out["now"] = result.now;
  out["fixed"] = result.fixed;
  out["manualNode"] = result.manual_node;
  return out;
}

}  // namespace brimvale
