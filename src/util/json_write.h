#pragma once
// The one JSON writer of the system. Every command result, event payload and stored document leaves the
// process through these functions, so their text form is the same everywhere:
// - strings as UTF-8 with only `"`, `\` and the controls below U+0020 escaped (`\u001f` in lower-case
//   hexadecimal); `/` and non-ASCII text unchanged; ill-formed UTF-8 replaced by U+FFFD, never refused;
// - floats in their shortest round-trip form, always with a decimal point or an exponent (`2.0`, `1e20`),
//   and `null` when not finite;
// - keys in the value's own order: declaration order for `ordered_json`, byte order for `json`.
// None of them throws.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_optional.h"
#include "util/json_value.h"

namespace brimvale {

// No whitespace between tokens: command results and event payloads.
[[nodiscard]] std::string to_compact_json(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_compact_json(const nlohmann::json& value);

// Two spaces per level, `": "` after keys, `[]`/`{}` when empty, no final line feed: stored documents.
[[nodiscard]] std::string to_pretty_json(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_pretty_json(const nlohmann::json& value);

// A value the strict reader holds, for writing: members in the order held; where a key is held twice
// (a value taken whole from a document) the later value is kept in the earlier place.
[[nodiscard]] nlohmann::ordered_json to_json_value(const json::Value& value);

// Building blocks for encoders that write a record straight into a buffer without a JSON tree.
void append_json_string(std::string& out, std::string_view text);
void append_json_float(std::string& out, double value);

// A result whose encoding failed reaches the page as this prefix followed by the encoder's message.
inline constexpr std::string_view kJsonErrorPrefix = "JSON error: ";

}  // namespace brimvale
