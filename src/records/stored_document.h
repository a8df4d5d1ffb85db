#pragma once
// The text of a stored document, refused when it would hold a number that is not finite: JSON has no
// form for one, and writing null in its place would lose the value the next time the file is read.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace brimvale {

inline constexpr std::string_view kNonFiniteNumberText = "JSON error: a number that is not finite cannot be stored";

// The indented text of `document`; Io with kNonFiniteNumberText when any number in it is not finite,
// so the caller keeps the file it has.
[[nodiscard]] Result<std::string> render_stored_document(const nlohmann::ordered_json& document);

}  // namespace brimvale
