/*
 * Checks how a packed lifecycle word is split into a generation and a phase for display. The
 * generation sits above the low three bits, so it counts in steps of 8.
 */
#include "records/lifecycle.h"

#include <gtest/gtest.h>

#include "util/json_write.h"

#include "util/lifecycle_word.h"

namespace brimvale {
namespace {

TEST(AppLifecycleStatus, WordsBecomeTheirCompactJson) {
  using namespace lifecycle;
  // Where two flags are set, one wins: closing hides updating, and preparing hides updating. The
  // last word has the phase bits clear and the rest set, giving the largest generation, 2^61 - 1,
  // with phase open.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, R"({"generation":0,"phase":"open"})"},
      {8, R"({"generation":1,"phase":"open"})"},
      {8 * 2 + kPreparing, R"({"generation":2,"phase":"preparing"})"},
      {8 * 3 + kUpdating, R"({"generation":3,"phase":"updating"})"},
      {8 * 4 + (kClosing | kUpdating), R"({"generation":4,"phase":"closing"})"},
      {8 * 5 + (kPreparing | kUpdating), R"({"generation":5,"phase":"preparing"})"},
      {~std::uint64_t{0} - kPhaseBits, R"({"generation":2305843009213693951,"phase":"open"})"},
  };
  for (const auto& [word, json] : cases) EXPECT_EQ(to_compact_json(to_json_value(app_lifecycle_status(word))), json) << word;
}

}  // namespace
}  // namespace brimvale
