#pragma once
// Writing a list of records: each element by its own `to_json_value`, found by argument-dependent
// lookup, so records of the sub-namespaces of brimvale are written the same way.

#include <nlohmann/json.hpp>

#include <vector>

namespace brimvale {

template <typename T>
[[nodiscard]] nlohmann::ordered_json to_json_array(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

}  // namespace brimvale
