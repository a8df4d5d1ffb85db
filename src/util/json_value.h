#pragma once
// A JSON value held in memory: the parsed argument object of a command, or a value taken whole
// (tagged and untagged records) before it is read as a record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in the order held: a parsed command tree keeps each key once in ascending byte order; a
// value taken whole from a document keeps the document's order and any repeated key.
using Object = std::vector<Member>;

struct Value {
  // Numbers: a non-negative integer that fits 64 bits, a negative one that fits 64 bits signed, or a
  // floating-point number (written with a fraction or exponent, or too large for 64 bits).
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  // The value of the first member named `key` when this is an object, else nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;
};

}  // namespace brimvale::json
