#pragma once
// Reads a record the two ways the system does (stored document text, command argument tree) and
// gives the outcome in a form a table of cases can compare.

#include <string>
#include <string_view>

#include "util/json_read.h"
#include "util/result.h"

namespace brimvale::testing {

// The reader's error text, or this marker when the read succeeded.
inline constexpr std::string_view kReadOk = "<read>";

template <typename T>
[[nodiscard]] std::string error_text(const Result<T>& read) {
  return read ? std::string(kReadOk) : read.error().text;
}

template <typename T>
[[nodiscard]] Result<T> from_document(std::string_view text) {
  return json::read_document<T>(text);
}

// The text parsed as a command's argument tree first, as the command surface does.
template <typename T>
[[nodiscard]] Result<T> from_argument(std::string_view text) {
  const json::Value tree = TRY(json::parse_value_tree(text));
  return json::read_value<T>(tree);
}

}  // namespace brimvale::testing
