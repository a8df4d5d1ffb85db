/*
 * Checks how region rules are read from JSON document text, covering accepted shapes and exact
 * error messages. Each table row pairs an input with either the record it must give or the error
 * text, position included, and one loop runs them all through the shared reading helpers.
 */
#include "records/region_rules.h"

#include <gtest/gtest.h>

#include "reading.h"

namespace brimvale {
namespace {

using testing::doc_record;

TEST(RegionRulesRead, KeysWordsAndSkippedExtras) {
  const RegionRules rules{"2026-01", "public docs", "2026-01-15",
                          {Region{"HK", RegionStatus::Unsupported, {"Hong Kong", "香港"}},
                           Region{"JP", RegionStatus::Supported, {"Japan", "日本"}}}};
  // Left without outer braces so that a row can put an extra key in front. The first region is an
  // object with an unlisted name key, the second a positional array whose status is written as
  // {"supported":null}; both forms must give ordinary Region values.
  const std::string body =
      R"("version":"2026-01","source":"public docs","checkedAt":"2026-01-15","regions":[)"
      R"({"code":"HK","name":"香港","status":"unsupported","aliases":["Hong Kong","香港"]},)"
      R"(["JP",{"supported":null},["Japan","日本"]]])";
  struct Row {
    std::string input;
    std::expected<RegionRules, std::string> expected;
  };
  // Status words are case-sensitive, so "Supported" is refused. A missing key is reported where
  // its object ends: column 41 is the closing brace of the input without checkedAt.
  const Row rows[] = {
      {"{\"scope\":\"openai\"," + body + "}", rules},
      {R"(["2026-01","public docs","2026-01-15",[]])", RegionRules{"2026-01", "public docs", "2026-01-15", {}}},
      {R"({"version":"v","source":"s","checkedAt":"c","regions":[{"code":"X","status":"Supported","aliases":[]}]})",
       std::unexpected(
           "unknown variant `Supported`, expected one of `supported`, `unsupported`, `restricted`, `unknown`, `ambiguous` at line 1 column 88")},
      {R"({"version":"v","source":"s","checkedAt":"c","regions":[{"code":"X","status":"ambiguous"}]})",
       std::unexpected("missing field `aliases` at line 1 column 89")},
      {R"({"version":"v","source":"s","regions":[]})", std::unexpected("missing field `checkedAt` at line 1 column 41")},
      {R"(["v","s","c"])", std::unexpected("invalid length 3, expected struct RegionRules with 4 elements at line 1 column 13")},
      {R"({"version":"v","source":"s","checkedAt":"c","regions":["X"]})",
       std::unexpected(R"(invalid type: string "X", expected struct Region at line 1 column 59)")},
  };
  // Within brimvale, testing means brimvale::testing, not GoogleTest's own namespace.
  for (const auto& row : rows) testing::expect_read(doc_record<RegionRules>(row.input), row.expected, row.input);
}

}  // namespace
}  // namespace brimvale
