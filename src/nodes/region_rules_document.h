#pragma once
// The built-in region rules: a JSON document compiled into the program (records/region_rules.h
// reads it).

#include <string_view>

namespace brimvale::nodes {

// The document's whole text, UTF-8, ending with a line feed.
[[nodiscard]] std::string_view built_in_region_rules_text();

}  // namespace brimvale::nodes
