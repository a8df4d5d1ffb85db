#pragma once
// Reading back a text made from a pattern with one "{}" hole filled by a number.

#include <algorithm>
#include <string_view>

namespace brimvale {

// Whether `text` is `pattern` with its one "{}" filled by one or more ASCII digits.
[[nodiscard]] constexpr bool matches_number_pattern(std::string_view pattern, std::string_view text) {
  const std::size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return false;
  const std::string_view before = pattern.substr(0, hole);
  const std::string_view after = pattern.substr(hole + 2);
  if (!text.starts_with(before) || !text.ends_with(after) || text.size() <= before.size() + after.size()) return false;
  const std::string_view number = text.substr(before.size(), text.size() - before.size() - after.size());
  return std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace brimvale
