/*
 * Splits the text of a JSON object or array into keys and values without building a tree. Both
 * public walks run through one loop, which finds where a value stops by matching quotes and
 * brackets and hands its byte range to a callback. Values are views into the caller's text, so
 * that text must outlive them; a key may view a buffer local to the walk and is good only during
 * its callback.
 */
#include "util/json_skim.h"

#include <nlohmann/json.hpp>

namespace brimvale::json_skim {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The index just past the string that starts at `at` (its opening quote); npos when it is not closed.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // The byte after a backslash is skipped unread, so in `"a\"b"` the middle quote does not close
    // the string. A backslash as the last byte moves `i` past the end and gives npos.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The index just past the value that starts at `at`; npos when it does not end well.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '{' && first != '[') {
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
    // An empty run means no value stands here. That is how `[1,]` fails: after the comma the scan
    // starts on `]`.
    return end == at ? std::string_view::npos : end;
  }
  std::string closers;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      // The index is already past the closing quote and the loop adds one more; without this step
      // back the `]` of `["a"]` would be missed.
      --i;
    } else if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return std::string_view::npos;
      closers.pop_back();
      if (closers.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Walks the members (`keyed`) or elements of the container `text`, calling `visit` with each key
// (empty for an element) and value text.
bool walk(std::string_view text, bool keyed,
          const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  std::size_t at = skip_spaces(text, 0);
  if (at >= text.size() || text[at] != (keyed ? '{' : '[')) return false;
  const char closer = keyed ? '}' : ']';
  at = skip_spaces(text, at + 1);
  if (at < text.size() && text[at] == closer) return skip_spaces(text, at + 1) == text.size();
  std::string decoded;
  for (;;) {
    std::string_view key;
    if (keyed) {
      if (at >= text.size() || text[at] != '"') return false;
      const std::size_t key_end = string_end(text, at);
      if (key_end == std::string_view::npos) return false;
      key = text.substr(at + 1, key_end - at - 2);
      if (key.find('\\') != std::string_view::npos) {
        auto value = string_value(text.substr(at, key_end - at));
        if (!value) return false;
        decoded = std::move(*value);
        key = decoded;
      }
      at = skip_spaces(text, key_end);
      if (at >= text.size() || text[at] != ':') return false;
      at = skip_spaces(text, at + 1);
    }
    const std::size_t end = value_end(text, at);
    if (end == std::string_view::npos) return false;
    // A stop asked for by the visitor counts as success, and the text after it stays unread. A
    // failure can follow calls already made, so a caller must then drop what it gathered.
    if (!visit(key, text.substr(at, end - at))) return true;
    at = skip_spaces(text, end);
    if (at >= text.size()) return false;
    if (text[at] == closer) return skip_spaces(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = skip_spaces(text, at + 1);
  }
}

}  // namespace

bool for_each_member(std::string_view object,
                     const std::function<bool(std::string_view key, std::string_view value)>& member) {
  return walk(object, true, member);
}

bool for_each_element(std::string_view array, const std::function<bool(std::string_view value)>& element) {
  return walk(array, false, [&](std::string_view, std::string_view value) { return element(value); });
}

std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  // The visitor never stops early: the last of repeated keys must win, so `{"a":1,"a":2}` gives
  // `2`, and a failure later in the text must still turn the answer into none.
  const bool read = for_each_member(object, [&](std::string_view name, std::string_view value) {
    if (name == key) found = value;
    return true;
  });
  return read ? found : std::nullopt;
}

std::optional<std::string> string_value(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  // With the last argument false a failed parse returns a discarded value instead of throwing, and
  // the next test turns that into none.
  const auto parsed = nlohmann::json::parse(value, nullptr, false);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

}  // namespace brimvale::json_skim
