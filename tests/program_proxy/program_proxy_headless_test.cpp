// The per-program proxy as the page meets it through brimvale-headless in this build: every command
// reads its arguments first and then answers that the feature is off, touching nothing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/data_folder.h"
#include "storage/settings_store.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Talks to a running headless application and checks that the switched-off commands answer with
// one fixed refusal and leave the data folder as it was. The first test prepares a manifest and
// settings, waits until the start has settled, takes the log and the folder as a baseline, sends
// the calls and compares again. The second sends malformed arguments and expects an argument error
// in place of the refusal. The two answers differ in type: the refusal is an object, an argument
// error a plain string.
constexpr std::string_view kDisabledAnswer =
    R"({"code":"STATE_CONFLICT","stage":"state","message":"状态冲突: 程序代理暂时停用；已保存的应用条目保持不变",)"
    R"("retryable":false,"userMessage":{"title":"当前操作暂未完成","description":"配置或运行状态可能正在变化，请刷新后重试。",)"
    R"("action":"refresh","details":"状态冲突: 程序代理暂时停用；已保存的应用条目保持不变"}})";

// The same id as in the manifest below, so a delete that got past the switch with revision 7 would
// find a real entry to remove.
constexpr std::string_view kProgramId = "0f8e9a52-5c1d-4d7e-9b7a-3c2f1e0d4b6a";

// A manifest of an earlier layout, which a store would back up and rewrite.
constexpr std::string_view kHeadlessLayoutTwoManifest = R"({
  "schemaVersion": 2,
  "revision": 7,
  "programs": [
    {
      "id": "0f8e9a52-5c1d-4d7e-9b7a-3c2f1e0d4b6a",
      "name": "浏览器",
      "executable": "C:\\Tools\\browser.exe",
      "arguments": [],
      "mode": "chromium"
    }
  ]
})";

// Every file under `root` with its bytes, but the application log's mirror: its writer thread
// catches up on its own time, and the log is compared through `application_logs`.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& root) {
  // Keyed by the path relative to the root, so comparing two maps shows added, removed and changed
  // files alike.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".tmp") continue;  // the writer's passing files
    if (entry.path() == root / storage::kAppLogFile) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(entry.path(), root).string()] = bytes.str();
  }
  return files;
}

// One request of the tables below, where the arguments may be left out altogether.
struct Call {
  std::string_view command;
  json args;  // null: the call carries no arguments at all
};

TEST(HeadlessProgramProxy, EveryCommandAnswersTheSwitchAndLeavesTheManifestAndTheLogAlone) {
  const test::ScratchFolder home;
  const auto data = app_data_folder(home.path());
  std::filesystem::create_directories(data);
  const auto manifest = data / "proxy-programs.json";
  {
    // The inner scope closes the stream, so the whole manifest is on disk before the application
    // starts.
    std::ofstream out(manifest, std::ios::binary);
    out << kHeadlessLayoutTwoManifest;
  }
  // No update check may write to the log meanwhile.
  auto settings = storage::default_app_settings();
  settings.auto_check_updates = false;
  (void)store_settings_on_free_ports(home.path(), settings);
  // Started only after the manifest and the settings are written, so that its start already meets
  // both.
  HeadlessConversation app(home.path());
  // The start has settled once the resumption has said what it found.
  json logs_before;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Asks again every 50 ms for up to 60 seconds. The last answer becomes the baseline, so lines
  // written during the start do not count as changes later.
  while (std::chrono::steady_clock::now() < deadline) {
    logs_before = app.ask("application_logs", json::object());
    ASSERT_TRUE(logs_before.contains("ok")) << logs_before.dump();
    if (logs_before.dump().find("未记录需要恢复的运行状态。") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends when time runs out; this tells that case from a settled start.
  ASSERT_NE(logs_before.dump().find("未记录需要恢复的运行状态。"), std::string::npos);
  // Taken after the start has settled, otherwise files written by the start itself would look like
  // effects of the commands.
  const auto files_before = folder_contents(data);

  const json input = {{"name", "浏览器"}, {"executable", "C:\\Tools\\browser.exe"}, {"arguments", json::array()},
                      {"mode", "environment"}};
  // Each command appears with arguments it can read, including none at all where they are
  // optional. 18446744073709551615 is the largest 64-bit unsigned revision and must still be read.
  // The launch names revision 0 while the manifest has 7, yet the answer must be the switch and
  // not a revision conflict.
  const std::vector<Call> calls = {
      {"list_proxy_programs", json::object()},
      {"list_proxy_programs", nullptr},
      {"list_proxy_programs", {{"refresh", true}}},
      {"list_installed_proxy_applications", json::object()},
      {"list_installed_proxy_applications", nullptr},
      {"list_installed_proxy_applications", {{"refresh", nullptr}}},
      {"inspect_proxy_application", {{"path", "C:\\Apps\\tool.exe"}}},
      {"choose_proxy_program", json::object()},
      {"choose_proxy_program", nullptr},
      {"save_proxy_program", {{"input", input}, {"expectedRevision", 7}}},
      {"delete_proxy_program", {{"programId", kProgramId}, {"expectedRevision", 7}}},
      {"delete_proxy_program", {{"programId", kProgramId}, {"expectedRevision", 18446744073709551615ULL}}},
      {"launch_proxy_program", {{"programId", kProgramId}, {"expectedRevision", 0}}},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(std::string(call.command) + " " + call.args.dump());
    const auto answer = app.ask(call.command, call.args);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    // Compared as parsed JSON, so the order of the keys does not matter but each field must match.
    EXPECT_EQ(answer["err"], json::parse(kDisabledAnswer));
  }

  const auto logs_after = app.ask("application_logs", json::object());
  EXPECT_EQ(logs_after["ok"], logs_before["ok"]);
  EXPECT_EQ(folder_contents(data), files_before);
  (void)app.stop();
  // Read again after the application has stopped, so that a write during shutdown would be noticed
  // too.
  std::ifstream in(manifest, std::ios::binary);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), kHeadlessLayoutTwoManifest);
  // A store that upgraded the layout 2 manifest would have left this backup beside it.
  EXPECT_FALSE(std::filesystem::exists(data / "proxy-programs.v2.backup.json"));
}

TEST(HeadlessProgramProxy, ArgumentsAreReadBeforeTheSwitchAnswers) {
  const test::ScratchFolder home;
  HeadlessConversation app(home.path());
  const json input = {{"name", "工具"}, {"executable", "C:\\Tools\\tool.exe"}, {"arguments", json::array()},
                      {"mode", "environment"}};
  json with_unknown_key = input;
  with_unknown_key["icon"] = "x";
  // Each case pairs a call with the beginning of its error. A text ending in a colon and a space
  // leaves the parser's reason open, as for the id x; the others also name the missing key or the
  // unknown field. The revisions -1 and 1.5 fail because a revision is an unsigned whole number.
  const std::vector<std::pair<Call, std::string>> cases = {
      {{"save_proxy_program", {{"input", input}}},
       "invalid args `expectedRevision` for command `save_proxy_program`: command save_proxy_program missing "
       "required key expectedRevision"},
      {{"delete_proxy_program", {{"programId", "x"}, {"expectedRevision", 1}}},
       "invalid args `programId` for command `delete_proxy_program`: "},
      {{"delete_proxy_program", {{"programId", kProgramId}, {"expectedRevision", -1}}},
       "invalid args `expectedRevision` for command `delete_proxy_program`: "},
      {{"delete_proxy_program", {{"programId", kProgramId}, {"expectedRevision", 1.5}}},
       "invalid args `expectedRevision` for command `delete_proxy_program`: "},
      {{"inspect_proxy_application", json::object()},
       "invalid args `path` for command `inspect_proxy_application`: command inspect_proxy_application missing "
       "required key path"},
      {{"save_proxy_program", {{"input", with_unknown_key}, {"expectedRevision", 0}}},
       "invalid args `input` for command `save_proxy_program`: unknown field `icon`"},
  };
  for (const auto& [call, prefix] : cases) {
    SCOPED_TRACE(std::string(call.command) + " " + call.args.dump());
    const auto answer = app.ask(call.command, call.args);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    // The switch would answer with an object, so the string type already shows that the arguments
    // were read first.
    ASSERT_TRUE(answer["err"].is_string()) << answer.dump();
    // Comparing the cut text instead of testing the prefix makes a mismatch print what the answer
    // began with.
    EXPECT_EQ(answer["err"].get<std::string>().substr(0, prefix.size()), prefix);
  }
  (void)app.stop();
}

}  // namespace
}  // namespace brimvale::testing
