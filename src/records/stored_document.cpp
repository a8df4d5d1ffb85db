/*
 * Walks a JSON document depth-first for a NaN or an infinity and gives its indented text only when
 * the walk finds none.
 */
#include "records/stored_document.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {
namespace {

bool holds_non_finite(const nlohmann::ordered_json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  // Objects and arrays alike are descended into; iterating an object yields its values, so its
  // keys are not examined.
  if (value.is_structured()) {
    for (const auto& item : value)
      if (holds_non_finite(item)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> render_stored_document(const nlohmann::ordered_json& document) {
  if (holds_non_finite(document)) return fail(AppError::io(std::string(kNonFiniteNumberText)));
  return to_pretty_json(document);
}

}  // namespace brimvale
