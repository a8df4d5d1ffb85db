/*
 * Checks that Entry travels as a bare JSON array of five values and that reading refuses malformed
 * input with an exact fault text.
 */
#include "records/app_log_entry.h"

#include <gtest/gtest.h>

#include "reading.h"

namespace brimvale {
namespace {

using testing::read_fault;

// An empty fault means the text was read. The second row holds edge values that still fit, 255 for
// a u8 and 4294967295 for the u32; one more, 256 or 4294967296, is refused. Too few elements and
// too many give different faults.
TEST(AppLogEntry, Verdicts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([1767225600000,2,1,"核心已启动",1])", ""},
      {R"([-5,255,255,"",4294967295])", ""},
      {R"([1,256,0,"m",1])", "invalid value: integer `256`, expected u8"},
      {R"([1,1,-1,"m",1])", "invalid value: integer `-1`, expected u8"},
      {R"([1.5,1,1,"m",1])", "invalid type: floating point `1.5`, expected i64"},
      {R"([1,1,1,"m",4294967296])", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,1,1,"m"])", "invalid length 4, expected tuple struct Entry with 5 elements"},
      {R"([1,1,1,"m",1,0])", "trailing characters"},
      {R"({"0":1,"1":1,"2":1,"3":"m","4":1})", "invalid type: map, expected tuple struct Entry"},
      {R"("line")", R"(invalid type: string "line", expected tuple struct Entry)"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(read_fault<Entry>(text), fault) << text;
}

// Quotes inside the message are escaped, while Chinese text is written as it stands.
TEST(AppLogEntry, IsWrittenAsAnArrayOfFiveValuesAndReadsBack) {
  const Entry entry{1767225600123, 3, 7, "订阅 \"A\" 已更新", 2};
  EXPECT_EQ(to_compact_json(to_json_value(entry)), R"([1767225600123,3,7,"订阅 \"A\" 已更新",2])");
  testing::expect_reads_back(entry);
  testing::expect_reads_back(Entry{-1, 255, 0, "", 4294967295});
}

}  // namespace
}  // namespace brimvale
