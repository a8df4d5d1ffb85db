#pragma once
// UTF-8 checks and repairs. Character limits throughout the system count code points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal subpart.
std::string make_valid(std::string_view text);

// The number of code points of well-formed `text` (an ill-formed byte counts as one).
std::size_t count_code_points(std::string_view text);

// The longest prefix of `text` holding at most `limit` code points (never splits a sequence).
std::string_view take_code_points(std::string_view text, std::size_t limit);

// `text` without the Unicode white space (the White_Space property) at both ends.
std::string_view trim_white_space(std::string_view text);

// True when `text` holds a character with the White_Space property anywhere.
bool holds_white_space(std::string_view text);

// The byte length of the control character (U+0000-U+001F, U+007F-U+009F) starting at byte `at` of
// well-formed `text`: 1 or 2, or 0 when none starts there.
std::size_t control_character_size(std::string_view text, std::size_t at);

// True when well-formed `text` holds a control character.
bool holds_control_character(std::string_view text);

// Appends the UTF-8 bytes of the code point `cp` (at most U+10FFFF; surrogates are the caller's to refuse).
void append_code_point(std::string& out, std::uint32_t cp);

}  // namespace brimvale::utf8
