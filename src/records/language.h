#pragma once
// One entry of the built-in language registry: the language id and the locale its dates and numbers
// are formatted with. The registry's `name` and `direction` of each entry are not read.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json_read.h"

namespace brimvale {

struct Language {
  std::string id;
  std::string format;

  bool operator==(const Language&) const = default;
};

// `id`, `format`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const Language& language);

// One registry entry from its text.
[[nodiscard]] Result<Language> deserialize_language(std::string_view text);

}  // namespace brimvale

namespace brimvale::json {

// The registry is compared byte for byte with language ids, so its texts carry no escapes.
template <>
struct Record<Language> {
  static constexpr std::string_view name = "Language";
  static constexpr FieldSpec fields[] = {
      required<&Language::id, UnescapedTextReader>("id"),
      required<&Language::format, UnescapedTextReader>("format"),
  };
};

}  // namespace brimvale::json
