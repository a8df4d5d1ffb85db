#pragma once
// One line of the application log as kept in `app-log-v1.json`: an array of five values, not an object.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/json_read.h"

namespace brimvale {

struct Entry {
  std::int64_t time_ms = 0;  // milliseconds since the Unix epoch
  std::uint8_t level = 0;    // what the numbers mean is the application log's
  std::uint8_t source = 0;
  std::string message;
  std::uint32_t count = 0;  // repeats folded into this line

  bool operator==(const Entry&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const Entry& entry);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr Form form = Form::TupleStruct;
  static constexpr FieldSpec fields[] = {
      required<&Entry::time_ms>("0"), required<&Entry::level>("1"),  required<&Entry::source>("2"),
      required<&Entry::message>("3"), required<&Entry::count>("4"),
  };
};

}  // namespace brimvale::json
