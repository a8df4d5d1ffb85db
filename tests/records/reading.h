#pragma once
// Helpers the record tests share: the verdict of a read and a writer's output read back.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/json_read.h"
#include "util/json_write.h"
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

}  // namespace brimvale::testing
