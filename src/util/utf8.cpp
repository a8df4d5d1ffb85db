/*
 * Checks, repairs, measures and cuts UTF-8 text held in string views. Validation, repair, counting
 * and prefix cutting share one decoder, sequence_length, which judges the bytes at a position;
 * each caller decides how far to step over ill-formed ones. The white-space functions compare
 * against a table of encoded characters instead, and the control-character ones look at one or two
 * bytes, so both count on well-formed input. Nothing is kept between calls, and the views handed
 * back point into the caller's text.
 */
#include "util/utf8.h"

#include <cstdint>

namespace brimvale::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes there are ill-formed.
// `subpart` receives the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // These limits bind the second byte alone; later ones take the full 80 to BF. E0 needs at least
  // A0 and F0 at least 90, or the value would have fitted a shorter form; ED stops at 9F, before
  // the surrogates, and F4 at 8F, the end of Unicode.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 upwards cannot begin a sequence, so the fault is that one
    // byte.
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return 0;
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    // Grows only past accepted bytes. For E2 82 41 it ends at 2, so make_valid writes one
    // replacement for E2 82 and then reads 41 as the letter A.
    subpart = i + 1;
  }
  return need + 1;
}

// The code points with the Unicode White_Space property, in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The length of the white-space character that `text` starts (or ends) with, or 0.
template <typename Matches>
std::size_t white_space_length(Matches matches) {
  for (const std::string_view space : kWhiteSpace) {
    if (matches(space)) return space.size();
  }
  return 0;
}

}  // namespace

bool holds_white_space(std::string_view text) {
  // Stepping by bytes finds no false match in well-formed text, as no table entry begins with a
  // continuation byte.
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at);
    if (white_space_length([&](std::string_view s) { return rest.starts_with(s); }) != 0) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_length([&](std::string_view s) { return text.starts_with(s); })) {
    text.remove_prefix(n);
  }
  while (const std::size_t n = white_space_length([&](std::string_view s) { return text.ends_with(s); })) {
    text.remove_suffix(n);
  }
  return text;
}

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t subpart = 0;
    const std::size_t len = sequence_length(text, pos, subpart);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string make_valid(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // A lone bad byte grows from one byte to three, so the spare 8 cover four of them before the
  // string may have to grow.
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t subpart = 0;
    const std::size_t len = sequence_length(text, pos, subpart);
    if (len == 0) {
      out.append(kReplacement);
      pos += subpart;
      continue;
    }
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t subpart = 0;
    const std::size_t len = sequence_length(text, pos, subpart);
    // Steps one byte, not a whole subpart, so E2 82 41 counts as 3 although make_valid turns it
    // into 2 code points.
    pos += len == 0 ? 1 : len;
  }
  return count;
}

std::string_view take_code_points(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    std::size_t subpart = 0;
    const std::size_t len = sequence_length(text, pos, subpart);
    pos += len == 0 ? 1 : len;
  }
  return text.substr(0, pos);
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: 2 goes into the lead byte, then the six-bit groups 02 and 2C.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t control_character_size(std::string_view text, std::size_t at) {
  // `at` must be below the size, because the byte is read unchecked.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  // U+0080-U+009F are encoded as C2 80 .. C2 9F.
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_character_size(text, i) != 0) return true;
  }
  return false;
}

}  // namespace brimvale::utf8
