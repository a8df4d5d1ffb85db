#pragma once
// The one place that turns a JSON value into the compact text of results, events and protocol lines.

#include <string>

#include <nlohmann/json.hpp>

namespace brimvale {

// Compact text (no spaces or line breaks); ill-formed UTF-8 in strings is replaced, never thrown.
[[nodiscard]] std::string to_compact_json(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_compact_json(const nlohmann::json& value);

}  // namespace brimvale
