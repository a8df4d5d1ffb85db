/*
 * Checks the helpers that write optional strings and UUID pairs as JSON, where an absent value
 * becomes null.
 */
#include "records/value_writers.h"

#include <gtest/gtest.h>

#include "util/json_write.h"

namespace brimvale {
namespace {

TEST(ValueWriters, AbsentValuesAreNullAndPresentOnesKeepTheirText) {
  EXPECT_EQ(to_compact_json(optional_string_to_json_value(std::nullopt)), "null");
  EXPECT_EQ(to_compact_json(optional_string_to_json_value(std::string("香港 \"01\""))), R"("香港 \"01\"")");
  EXPECT_EQ(to_compact_json(optional_str_to_json_value(std::nullopt)), "null");
  // An empty string is a present value, so it must not turn into null.
  EXPECT_EQ(to_compact_json(optional_str_to_json_value(std::string_view(""))), R"("")");
}

TEST(ValueWriters, UuidPairIsNullOrTwoLowerCaseStrings) {
  EXPECT_EQ(to_compact_json(uuid_pair_to_json_value(std::nullopt)), "null");
  // Upper-case input shows that writing lowers the digits; the default `Uuid` is written as all
  // zeros.
  const auto pair = std::pair{Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value(), Uuid{}};
  EXPECT_EQ(to_compact_json(uuid_pair_to_json_value(pair)),
            R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff","00000000-0000-0000-0000-000000000000"])");
}

}  // namespace
}  // namespace brimvale
