#pragma once
// The text of a floating-point number as the system writes it: the shortest digits that read back to
// the same value, positional for moderate magnitudes with at least one decimal ("8080.0", "0.001"),
// else exponent form without a plus sign ("1e20", "1.5e-7").

#include <string>

namespace brimvale {

[[nodiscard]] std::string shortest_float_text(double value);

}  // namespace brimvale
