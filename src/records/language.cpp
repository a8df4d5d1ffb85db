/*
 * Reads one language entry from JSON text through its field table, and writes an entry with the id
 * first.
 */
#include "records/language.h"

#include <nlohmann/json.hpp>

namespace brimvale {

nlohmann::ordered_json to_json_value(const Language& language) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = language.id;
  out["format"] = language.format;
  return out;
}

Result<Language> deserialize_language(std::string_view text) { return json::read_document<Language>(text); }

}  // namespace brimvale
