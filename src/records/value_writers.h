#pragma once
// Single values written as JSON values, for results that are assembled as a generic value tree (whose
// object keys come out sorted) rather than as a record.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/uuid.h"

namespace brimvale {

// null, or the text as a string.
[[nodiscard]] nlohmann::json optional_string_to_json_value(const std::optional<std::string>& text);
[[nodiscard]] nlohmann::json optional_str_to_json_value(std::optional<std::string_view> text);

// null (never an empty array), or [profile id, revision id] as two hyphenated lower-case strings.
[[nodiscard]] nlohmann::json uuid_pair_to_json_value(const std::optional<std::pair<Uuid, Uuid>>& pair);

}  // namespace brimvale
