/*
 * Checks the words of the shared enums in both directions, including older spellings that are
 * still accepted on reading but are replaced by the current word on writing.
 */
#include "records/enums.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(SharedEnums, OlderUpdateSourceWordsReadAsHkAndAreWrittenAsHk) {
  // The last input is the object form of a variant, with the word as key and null as its content;
  // it must accept the older words too.
  for (const char* text : {R"("auto")", R"("gitee")", R"("hk")", R"({"gitee":null})"}) {
    const auto read = json::read_document<UpdateSource>(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, UpdateSource::Hk);
  }
  EXPECT_EQ(json::word_of(UpdateSource::Hk), "hk");
  EXPECT_EQ(json::word_of(NetworkMode::SystemProxy), "system_proxy");
  EXPECT_EQ(json::read_document<UpdateSource>(R"("Hk")").error().text,
            "unknown variant `Hk`, expected one of `github`, `github_accelerator`, `github_proxy`, `auto`, "
            "`gitee`, `hk` at line 1 column 4");
}

}  // namespace
}  // namespace brimvale
