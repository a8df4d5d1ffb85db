// The outbound mode as a tool driving brimvale-headless reads it.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

using nlohmann::json;

// Runs the headless program on a scratch home, feeds it JSON requests one per line, and looks up
// the answer by its id in the captured output. The exit code is checked before the output is used,
// with the error stream as the message. One case compares the answer as text, while the other
// parses it and then looks at the settings file the run left behind.
std::string request(int id, std::string_view command) {
  return fmt::format("{{\"id\":{},\"command\":\"{}\",\"args\":{{}}}}\n", id, command);
}

// The line answering request `id`, as written.
std::string answer_line(const std::string& out, int id) {
  // The comma belongs to the prefix: without it, id 1 would also match the answer to id 10.
  const std::string prefix = fmt::format("{{\"id\":{},", id);
  for (const std::string& line : text_lines(out)) {
    if (line.starts_with(prefix)) return line;
  }
  // No answer gives an empty line, which fails the text comparison and makes json::parse throw.
  return {};
}

TEST(HeadlessOutboundMode, AFreshFolderIsManualWithTheNilRevision) {
  const test::ScratchFolder home;
  const ProgramRun run = run_headless(home.path(), request(1, "get_manual_outbound"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(answer_line(run.out, 1),
            R"({"id":1,"ok":{"mode":"manual","revision":"00000000-0000-0000-0000-000000000000",)"
            R"("activeProfileId":null,"legacySelection":false}})");
}

TEST(HeadlessOutboundMode, ALegacyFixedOutboundIsReportedAndKeptAsStored) {
  const test::ScratchFolder home;
  const std::filesystem::path data = app_data_folder(home.path());
  std::filesystem::create_directories(data);
  platform::LinuxFileSystem fs;
  AppSettings settings = storage::default_app_settings();
  settings.manual_outbound = ManualOutbound{*Uuid::parse("5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f"), "节点 1", "id-1"};
  // Saved before the program starts, so the run finds the record already in its data folder.
  ASSERT_TRUE(storage::store_app_settings(fs, data, settings));

  const ProgramRun run = run_headless(home.path(), request(1, "get_manual_outbound"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json answered = json::parse(answer_line(run.out, 1));
  EXPECT_EQ(answered["ok"]["legacySelection"], true) << answered;
  EXPECT_EQ(answered["ok"]["mode"], "manual");
  // Read as plain JSON and not through the settings store, so nothing the store does while loading
  // can colour the result.
  const json stored = json::parse(test::read_bytes(data / "settings.json"));
  EXPECT_EQ(stored["manualOutbound"]["nodeName"], "节点 1") << "reading never removes the record";
}

}  // namespace
}  // namespace brimvale::testing
