#pragma once
// A quick walk over a large JSON text that builds nothing: the members of an object and the elements
// of an array as the byte ranges of their values, so that a caller reads the few it needs with a real
// parser. A skipped value is checked only for closed strings and balanced brackets; a walk that meets
// anything else fails, and the caller then reads the text with the full parser for its error.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::json_skim {

// Calls `member(key, value)` for each member of the object `object` (its whole text, spaces around
// allowed) in order, until it returns false. False when `object` is not an object.
[[nodiscard]] bool for_each_member(std::string_view object,
                                   const std::function<bool(std::string_view key, std::string_view value)>& member);

// Calls `element(value)` for each element of the array `array` in order, until it returns false.
// False when `array` is not an array.
[[nodiscard]] bool for_each_element(std::string_view array, const std::function<bool(std::string_view value)>& element);

// The text of the last member named `key` of the object `object`; none when it has none or is no object.
[[nodiscard]] std::optional<std::string_view> member(std::string_view object, std::string_view key);

// The value of the JSON string `value` (its text, quotes included); none when it is not a string.
[[nodiscard]] std::optional<std::string> string_value(std::string_view value);

}  // namespace brimvale::json_skim
