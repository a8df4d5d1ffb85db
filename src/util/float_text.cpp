/*
 * Takes the shortest round-trip digits and exponent from to_chars, then lays them out again by
 * where the decimal point falls.
 */
#include "util/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace brimvale {

std::string shortest_float_text(double value) {
  // NaN and infinities leave early because the parsing below relies on an exponent being present.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[40];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // "-d.ddde±XX"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits × 10^(k) with k counting from the last digit; kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  if (length <= kk && kk <= 16) {
    // 8080 arrives as 8.08e+03: digits 808, kk 4, so one zero is added before ".0".
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.001 has kk -2, hence two zeros before the digit; 0.00001, with kk -4, is still positional.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // For 1.5e-7 kk is -6, so this writes -7.
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace brimvale
