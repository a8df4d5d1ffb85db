#pragma once
// Helpers the record tests share: reading a record the two ways the system does (stored document
// text, command argument tree), the verdict of a read in a form a table of cases can compare, and a
// writer's output read back.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "records/json_list.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/result.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale::testing {

// "" when the document reads, else the reading error's text without its " at line L column C" (the
// reader's own tests pin positions).
template <typename T>
std::string read_fault(std::string_view text) {
  const auto read = json::read_document<T>(text);
  if (read) return {};
  std::string message = read.error().text;
  if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  return message;
}

// The same, read from a command's value tree (no positions in the text).
template <typename T>
std::string value_fault(std::string_view text) {
  const auto tree = json::parse_value_tree(text);
  if (!tree) return "tree: " + tree.error().text;
  const auto read = json::read_value<T>(*tree);
  return read ? std::string() : read.error().text;
}

template <typename T>
T read_or_fail(std::string_view text) {
  auto read = json::read_document<T>(text);
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().text);
  return read ? std::move(*read) : T{};
}

// Both the compact and the pretty text of the record's writer read back as the record.
template <typename T>
void expect_reads_back(const T& record) {
  for (const std::string& text : {to_compact_json(to_json_value(record)), to_pretty_json(to_json_value(record))}) {
    const auto read = json::read_document<T>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().text;
    EXPECT_TRUE(*read == record) << text;
  }
}

inline Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }
inline Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

template <typename T>
std::string show(const T& value) {
  if constexpr (requires { to_json_array(value); }) {
    return to_compact_json(to_json_array(value));
  } else {
    return to_compact_json(to_json_value(value));
  }
}

template <typename T>
std::string doc(std::string_view input) {
  auto read = json::read_document<T>(input);
  return read ? show(*read) : read.error().text;
}

template <typename T>
std::string tree(std::string_view input) {
  auto parsed = json::parse_value_tree(input);
  if (!parsed) return "parse: " + parsed.error().text;
  auto read = json::read_value<T>(*parsed);
  return read ? show(*read) : read.error().text;
}

// For records that are read but never written: the record itself or the error text.
template <typename T>
std::expected<T, std::string> doc_record(std::string_view input) {
  auto read = json::read_document<T>(input);
  if (!read) return std::unexpected(read.error().text);
  return *read;
}

template <typename T>
std::expected<T, std::string> tree_record(std::string_view input) {
  auto parsed = json::parse_value_tree(input);
  if (!parsed) return std::unexpected("parse: " + parsed.error().text);
  auto read = json::read_value<T>(*parsed);
  if (!read) return std::unexpected(read.error().text);
  return *read;
}

// The same error text, or records that compare equal.
template <typename T>
void expect_read(const std::expected<T, std::string>& read, const std::expected<T, std::string>& expected,
                 std::string_view input) {
  EXPECT_EQ(read.has_value() ? "" : read.error(), expected.has_value() ? "" : expected.error()) << input;
  if (read && expected) {
    EXPECT_TRUE(*read == *expected) << input;
  }
}

struct Case {
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

inline void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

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
