/*
 * Guards a double before it is stored: NaN or infinity yields an error naming its key.
 */
#include "records/finite_numbers.h"

#include <fmt/format.h>

#include <cmath>

namespace brimvale {

Result<void> require_finite(double value, std::string_view where) {
  if (std::isfinite(value)) return {};
  return fail(AppError::io(fmt::format("number `{}` is not finite and cannot be stored", where)));
}

}  // namespace brimvale
