/*
 * Feeds chunks of text to a splitter and collects what its two callbacks report, so the cut lines
 * can be compared with an expected list. Both callbacks append to the same vector, which makes the
 * order of ordinary and refused lines part of each check. The chunks go in first and the finishing
 * call comes last, because a last line without a newline is expected too.
 */
#include "app/line_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale::app {
namespace {

// What the splitter handed on, with overlong lines as "<overlong>".
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t limit) {
  std::vector<std::string> seen;
  LineSplitter splitter([&seen](std::string line) { seen.push_back(std::move(line)); },
                        [&seen] { seen.emplace_back("<overlong>"); }, limit);
  for (const auto& chunk : chunks) splitter.feed(chunk);
  splitter.finish();
  return seen;
}

TEST(LineSplitter, CutsLinesAcrossReadsAndRefusesOnlyWhatPassesTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  // With the limit of 5, "123" fits, "456" makes 6 and passes it, and "789" still belongs to the
  // same line, so one "<overlong>" is expected before "ok".
  const Case cases[] = {
      {"lines inside one read", {"ab\ncd\n"}, {"ab", "cd"}},
      {"a line across reads", {"a", "bc", "d\ne"}, {"abcd", "e"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"exactly the limit", {"12345\n"}, {"12345"}},
      {"one past the limit in one read", {"123456\nok\n"}, {"<overlong>", "ok"}},
      {"past the limit across reads", {"123", "456", "789", "\nok\n"}, {"<overlong>", "ok"}},
      {"an unfinished overlong last line", {"1234567"}, {"<overlong>"}},
      {"an unfinished last line", {"ok\nlast"}, {"ok", "last"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.chunks, 5), c.expected) << c.name;
}

TEST(LineSplitter, TheDefaultLimitIsTheBridgeLimit) {
  std::vector<std::string> seen;
  LineSplitter splitter([&seen](std::string line) { seen.push_back(std::move(line)); },
                        [&seen] { seen.emplace_back("<overlong>"); });
  // The newline does not count towards the limit.
  splitter.feed(std::string(kBridgeMessageLimit, 'x') + "\n");
  splitter.feed(std::string(kBridgeMessageLimit + 1, 'x') + "\n");
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].size(), kBridgeMessageLimit);
  EXPECT_EQ(seen[1], "<overlong>");
}

}  // namespace
}  // namespace brimvale::app
