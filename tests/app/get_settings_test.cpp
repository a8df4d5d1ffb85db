// The page's read of its settings view, over the stored settings of a scratch data folder.

#include <string>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"
#include "support/test_application.h"
#include "util/json_write.h"

namespace brimvale::app {
namespace {

TEST(GetSettings, AFirstReadStoresTheDefaultsAndAnswersTheViewWithoutTheSecret) {
  test::TestApplication fixture;
  const CommandReply answer = fixture.call("get_settings");
  ASSERT_TRUE(answer.has_value()) << to_compact_json(answer.error());
  // Compared as one exact string, so an added key, such as the controller secret, a dropped key or
  // a changed order fails here.
  EXPECT_EQ(to_compact_json(*answer),
            R"({"schemaVersion":3,"locale":"system","theme":"system","launchAtLogin":false,"silentStartup":true,)"
            R"("restoreLastSession":true,"showGlobalTraffic":true,"networkMode":"manual","mixedPort":7890,)"
            R"("controllerPort":9090,"updateChannel":"stable","autoCheckUpdates":true,"updateSource":"hk",)"
            R"("autoDownloadUpdates":false,"diagnosticsRetentionDays":7,"appLogRetentionDays":3})");
  EXPECT_TRUE(std::filesystem::exists(fixture.data_folder() / "settings.json"));
}

TEST(GetSettings, ADamagedDocumentIsTheReadersErrorAndStaysAsItWas) {
  test::TestApplication fixture;
  const auto file = fixture.data_folder() / "settings.json";
  // The closing brace is missing, so the text does not parse.
  test::write_bytes(file, "{\"schemaVersion\":3");
  const CommandReply answer = fixture.call("get_settings");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error()["code"], "IO_ERROR");
  EXPECT_EQ(test::read_bytes(file), "{\"schemaVersion\":3");
}

}  // namespace
}  // namespace brimvale::app
