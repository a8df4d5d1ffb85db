/*
 * Writes optional strings and a pair of ids as single JSON values, with null for an absent one; a
 * present but empty string stays an empty string.
 */
#include "records/value_writers.h"

namespace brimvale {

nlohmann::json optional_string_to_json_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return optional_str_to_json_value(std::string_view(*text));
}

nlohmann::json optional_str_to_json_value(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  // Copies the characters, so the JSON value outlives the viewed text.
  return std::string(*text);
}

nlohmann::json uuid_pair_to_json_value(const std::optional<std::pair<Uuid, Uuid>>& pair) {
  if (!pair) return nullptr;
  return nlohmann::json::array({pair->first.to_string(), pair->second.to_string()});
}

}  // namespace brimvale
