#pragma once
// Comparisons that treat A–Z and a–z as equal and every other byte as itself, as Windows compares
// registry names and file paths in the forms the system writes.

#include <algorithm>
#include <string>
#include <string_view>

namespace brimvale {

[[nodiscard]] constexpr char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A–Z turned into a–z, for substring tests that ignore ASCII case.
[[nodiscard]] inline std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = fold_ascii(c);
  return lowered;
}

// `text` with a–z turned into A–Z and every other byte kept.
[[nodiscard]] inline std::string upper_ascii(std::string_view text) {
  std::string raised(text);
  for (char& c : raised) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return raised;
}

[[nodiscard]] constexpr bool equal_folding_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

[[nodiscard]] constexpr bool starts_with_folding_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_folding_ascii(text.substr(0, prefix.size()), prefix);
}

// Orders as if both sides were folded; transparent, so maps keyed by it take string_view look-ups.
struct LessFoldingAscii {
  using is_transparent = void;
  [[nodiscard]] constexpr bool operator()(std::string_view a, std::string_view b) const {
    return std::ranges::lexicographical_compare(a, b, [](char x, char y) { return fold_ascii(x) < fold_ascii(y); });
  }
};

}  // namespace brimvale
