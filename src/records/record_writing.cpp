/*
 * Copies a parsed json::Value tree into an nlohmann ordered_json tree, recursing for array items
 * and object members, so deeper nesting uses more stack.
 */
#include "records/record_writing.h"

#include <type_traits>

namespace brimvale {

nlohmann::ordered_json to_json_value(const json::Value& value) {
  return std::visit(
      [](const auto& held) -> nlohmann::ordered_json {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, json::Array>) {
          // Starting from array() keeps an empty list as []; a default-constructed ordered_json
          // would be written as null.
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (const auto& item : held) out.push_back(to_json_value(item));
          return out;
        } else if constexpr (std::is_same_v<Held, json::Object>) {
          nlohmann::ordered_json out = nlohmann::ordered_json::object();
          // A key held twice would keep its first position and take its last value.
          for (const auto& [key, item] : held) out[key] = to_json_value(item);
          return out;
        } else {
          return held;
        }
      },
      value.data);
}

}  // namespace brimvale
