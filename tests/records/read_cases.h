#pragma once
// Case tables for record readers: each case reads its input as a document or as a command's
// argument tree and shows the record written back as compact JSON, or the reading error's text.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_list.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace brimvale::testing {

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

// The pretty and the compact text of a record both read back as the same record.
template <typename T>
void expect_round_trip(const T& record) {
  const std::string pretty = to_pretty_json(to_json_value(record));
  const std::string compact = to_compact_json(to_json_value(record));
  for (const std::string& text : {pretty, compact}) {
    auto read = json::read_document<T>(text);
    ASSERT_TRUE(read.has_value()) << text << "\n" << read.error().text;
    EXPECT_TRUE(*read == record) << text;
  }
}

}  // namespace brimvale::testing
