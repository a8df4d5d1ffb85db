// Self-update as a tool driving brimvale-headless sees it, the core stopped: the fresh status, the
// install receipt read at the first status, a check against the release server every release host
// is mapped to, the update task's first check, the preferences, the release page and the
// installation's front.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_run.h"
#include "support/release_server.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Gives one request as a single line of JSON with its newline, so several can be joined with +
// into the whole input of a run; a newline inside an argument is escaped by dump and cannot split
// the line. Ids must differ within a run, because answer_to takes the first line that carries the
// id.
std::string update_request(int id, std::string_view command, const json& args = json::object()) {
  return json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
}

// The parsed lines of a run's output.
std::vector<json> lines_of(const ProgramRun& run) {
  std::vector<json> out;
  // Traffic samples are taken out first. What remains must be JSON line by line: json::parse
  // throws on anything else, which fails the test, so stray text on the output does not pass
  // unnoticed.
  for (const std::string& line : text_lines(without_traffic_samples(run.out))) out.push_back(json::parse(line));
  return out;
}

// Searches by id rather than by position, since events may stand between the answers. With no
// match it records a failure without ending the test and returns an empty object, in which a key
// looked up directly on the result reads as null.
json answer_to(const std::vector<json>& lines, int id) {
  for (const json& line : lines)
    if (line.contains("id") && line["id"] == id) return line;
  ADD_FAILURE() << "no answer to " << id;
  return json::object();
}

// Keeps the order of the output, so a caller can index the result as first, second and so on.
std::vector<json> events_named(const std::vector<json>& lines, std::string_view name) {
  std::vector<json> found;
  for (const json& line : lines)
    if (line.contains("event") && line["event"] == name) found.push_back(line);
  return found;
}

// Makes the data folder before the first launch, so that a receipt can already lie in it. The
// permissions are replaced, not added to, which gives exactly 0700 whatever the umask was; parent
// folders created on the way keep their defaults.
std::filesystem::path prepared_data_folder(const std::filesystem::path& home) {
  const auto data = app_data_folder(home);
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return data;
}

TEST(HeadlessAppUpdate, AFreshStartShowsTheDefaultStatus) {
  const test::ScratchFolder home;
  const ProgramRun run = run_headless(home.path(), update_request(1, "app_update_status"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Parsed keeping the key order the page receives.
  nlohmann::ordered_json answer;
  // The line is picked by its text, which also demands that id is the answer's first key. If none
  // matches, answer stays null and the comparison below fails on "null".
  for (const std::string& line : text_lines(without_traffic_samples(run.out)))
    if (line.starts_with(R"({"id":1,)")) answer = nlohmann::ordered_json::parse(line);
  // Comparing the dumped text of an ordered_json fixes the names and order of the keys as well as
  // their values; a plain json would sort the keys and hide a change of order.
  EXPECT_EQ(answer["ok"].dump(),
            R"({"taskId":"","message":null,"attempt":0,"maxAttempts":2,"errorKind":null,"phase":"idle","stage":"",)"
            R"("networkPath":"待确定","attempts":[],"lastInstall":null,"retryInstall":false,"info":null,)"
            R"("noticeVersion":null,"downloadedBytes":0,"totalBytes":0,"error":null})");
}

TEST(HeadlessAppUpdate, TheFirstStatusSummarisesTheReceiptFoundAtTheStart) {
  constexpr std::string_view kMalformed = "应用更新失败: 更新记录格式异常，请保留记录并查看诊断";
  struct Case {
    std::string_view name;
    std::string_view file;
    std::optional<std::string> bytes;  // none: a FIFO
    std::string_view summary;
    std::optional<std::string_view> current_after;  // none: the file stays as it was
  };
  // The target is one version above the running 0.7.54, so this receipt cannot be confirmed by the
  // present start.
  const std::string history = R"({"schema":2,"target":"0.7.55","stage":"restarting"})";
  // The second case shows the carry-over: a schema 1 receipt for 0.7.54, the running version, is
  // summarised as confirmed and a schema 2 file with stage "confirmed" appears beside it. The
  // other three expect no such file content, and the last two share one summary although one is a
  // regular file and the other is not.
  const Case cases[] = {
      {"another version's receipt", "app-update-receipt-v2.json", history,
       "历史安装目标 v0.7.55 的记录：等待重启。当前运行 v0.7.54；此记录不代表本次下载结果。", std::nullopt},
      {"the older file for the running version", "app-update-receipt-v1.json",
       std::string(R"({"schema":1,"target":"0.7.54","stage":"restarting"})"),
       "已确认启动 v0.7.54；辅助服务状态单独显示。", R"({"schema":2,"target":"0.7.54","stage":"confirmed"})"},
      {"4,097 bytes", "app-update-receipt-v2.json", std::string(4097, ' '), kMalformed, std::nullopt},
      {"a FIFO", "app-update-receipt-v2.json", std::nullopt, kMalformed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScratchFolder home;
    const auto data = prepared_data_folder(home.path());
    const auto file = data / c.file;
    if (c.bytes) {
      test::write_bytes(file, *c.bytes);
    } else {
      // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A driver
      // that opened it that way would hang instead of answering with the malformed summary.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    // Two status requests in one process: the second must repeat the first one's summary, even
    // when the first has just led to a confirmed receipt being written.
    const ProgramRun run =
        run_headless(home.path(), update_request(1, "app_update_status") + update_request(2, "app_update_status"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run);
    EXPECT_EQ(answer_to(lines, 1)["ok"]["lastInstall"], c.summary);
    EXPECT_EQ(answer_to(lines, 2)["ok"]["lastInstall"], c.summary);
    if (c.bytes) {
      // The file found is left byte for byte, also in the v1 case, where the confirmation goes to
      // the v2 file. The FIFO is left out because reading it here would block the test itself.
      EXPECT_EQ(test::read_bytes(file), *c.bytes);
    }
    if (c.current_after) {
      EXPECT_EQ(test::read_bytes(data / "app-update-receipt-v2.json"), *c.current_after);
    }
  }
}

TEST(HeadlessAppUpdate, ACheckTakesTheFirstSourceThatAnswersAndNamesEveryFailureWhenNoneDoes) {
  ReleaseServer server;
  server.script(kGithubLatestPath, {{.body = release_description()}});
  server.script(github_manifest_path("0.7.55"), {{.body = release_manifest()}});
  const test::ScratchFolder home;
  // The preferred source is hk, yet the result below comes from github and its channels list holds
  // that single entry. Both automatic settings are off so that nothing but the manual check acts.
  const json quiet = {{"source", "hk"}, {"autoCheck", false}, {"autoDownload", false}};
  std::vector<std::string> options = server.driver_options();
  // The count of one query below and the difference of three at the end hold only if no scheduled
  // check reaches the server during either run.
  options.emplace_back(kStartUpdateCheckPastTheRun);
  ProgramRun run = run_headless(home.path(),
                                update_request(1, "save_update_preferences", quiet) + update_request(2, "check_app_update"),
                                options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json found = answer_to(lines_of(run), 2)["ok"];
  EXPECT_EQ(found["phase"], "available");
  EXPECT_EQ(found["info"]["latestVersion"], "v0.7.55");
  EXPECT_EQ(found["info"]["channels"], json::parse(R"([{"source":"github","version":"v0.7.55","error":null}])"));
  EXPECT_EQ(found["networkPath"], "GitHub 直连");
  EXPECT_EQ(found["noticeVersion"], nullptr);  // a manual check raises no notice
  const auto query = server.requests_for(kGithubLatestPath);
  // This must be an ASSERT: the next lines index query[0], which does not exist when nothing was
  // asked.
  ASSERT_EQ(query.size(), 1U);
  EXPECT_EQ(*query[0].header("User-Agent"), "Brimvale");
  EXPECT_EQ(*query[0].header("Accept"), "application/vnd.github+json");
  // The log writes the version bare, 0.7.55, while latestVersion in the answer is v0.7.55. The
  // task id is taken from the answer, so the line must belong to this very check.
  const std::string line = "update task=" + found["taskId"].get<std::string>() +
                           " source=Github phase=check result=version=0.7.55 platform=windows-x86_64-nsis";
  // Read after run_headless has returned, when the driver has ended and no longer writes its log.
  const auto log = read_app_log_file(app_data_folder(home.path()) / "app-log-v1.json");
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const StoredLogEntry& e) { return e.message == line; })) << line;

  server.script(kGithubLatestPath, {{.status = 503}});
  server.script(kAcceleratorLatestPath, {{.status = 503}});
  server.script(kDownloadCentreLatestPath, {{.status = 204}});
  // The journal still holds the requests of the first half, so only the growth from here on can be
  // counted.
  const std::size_t asked_before = server.journal().size();
  // A new process on the same home folder. A conversation is used instead of a prepared script
  // because the check may be sent only after the status has been answered.
  HeadlessConversation second(home.path(), options);
  // The status first: its one receipt read holds the operation guard for a moment.
  (void)second.ask("app_update_status");
  const json failed = second.ask("check_app_update");
  // The opening prefix stands four times: once for the whole error and once for each of the three
  // sources, whose texts are joined by a full-width semicolon. The 204 answer is not reported as
  // an HTTP error but as a source that returned no manifest.
  EXPECT_EQ(failed["err"]["message"],
            "应用更新失败: 应用更新失败: GitHub 发行查询返回 HTTP 503 Service Unavailable；应用更新失败: GitHub "
            "发行查询返回 HTTP 503 Service Unavailable；应用更新失败: 更新来源没有返回更新清单，请稍后重试");
  EXPECT_EQ(failed["err"]["code"], "UPDATE_ERROR");
  const json after = second.ask("app_update_status");
  EXPECT_EQ(after["ok"]["phase"], "failed");
  EXPECT_EQ(after["ok"]["info"], nullptr);
  EXPECT_EQ(second.stop().exit_code, 0);
  // Three sources asked once each; github_proxy, which needs the running core's port, was not.
  EXPECT_EQ(server.journal().size() - asked_before, 3U);
}

// The order matters: the first event shows that the background check has begun, request 1 is
// refused while it runs, the second event shows that it has ended, and only then can request 2
// succeed. In pieces of 16 bytes every 250 ms, a body of 320 bytes would take about five seconds.
TEST(HeadlessAppUpdate, TheTaskChecksAboutThreeSecondsAfterTheStartAndAManualCheckMeanwhileIsRefused) {
  ReleaseServer server;
  // Slow enough that the background check is still running when the manual one comes.
  server.script(kGithubLatestPath, {{.body = release_description(), .piece_bytes = 16, .piece_delay = 250ms}});
  server.script(github_manifest_path("0.7.55"), {{.body = release_manifest()}});
  const test::ScratchFolder home;
  HeadlessChild app(home.path(), server.driver_options());
  // The clock is read after the child was launched, so part of the delay may already have passed.
  // That is why the lower bound is 2,500 ms and not three full seconds; the 60 s wait only leaves
  // time for a slow machine.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_for_line(R"({"event":"app-update-changed")", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  app.send(update_request(1, "check_app_update"));
  const auto refused = app.wait_for_line(R"({"id":1,)", 60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(*refused)["err"]["message"], "状态冲突: 已有更新操作正在进行");
  ASSERT_TRUE(app.wait_for_line(R"({"event":"app-update-changed")", 60s));
  app.send(update_request(2, "check_app_update"));
  const auto checked = app.wait_for_line(R"({"id":2,)", 60s);
  ASSERT_TRUE(checked);
  EXPECT_EQ(json::parse(*checked)["ok"]["phase"], "available");
  const ProgramRun run = app.stop();
  const auto changes = events_named(lines_of(run), "app-update-changed");
  // Both events belong to the background check. Neither the refused request nor the manual check
  // that succeeded adds one.
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0]["payload"], nullptr);
  // One query from the background check and one from request 2; the refused request never reached
  // the server.
  EXPECT_EQ(server.requests_for(kGithubLatestPath).size(), 2U);
}

TEST(HeadlessAppUpdate, PreferencesReleasePageAndTheInstallationsFront) {
  const test::ScratchFolder home;
  // A run without requests writes settings.json, which gives the comparison below its starting
  // state.
  ASSERT_EQ(run_headless(home.path(), "").exit_code, 0);
  const auto settings_file = app_data_folder(home.path()) / "settings.json";
  json before = json::parse(test::read_bytes(settings_file));
  const auto journal = home / "shell.jsonl";
  const ProgramRun run = run_headless(
      home.path(),
      update_request(1, "save_update_preferences",
                     {{"source", "gitee"}, {"autoCheck", false}, {"autoDownload", true}}) +
          update_request(2, "open_official_release", {{"source", "hk"}, {"versionTag", "0.7.54"}}) +
          update_request(3, "open_official_release", {{"source", "github"}, {"versionTag", "v0.7.55"}}) +
          update_request(4, "install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", false}}) +
          update_request(5, "install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}}),
      {record_shell_calls_option(journal), std::string(kStartUpdateCheckPastTheRun)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run);

  // The source gitee is accepted but stored as hk, in the answer and in the file alike.
  EXPECT_EQ(answer_to(lines, 1)["ok"]["updateSource"], "hk");
  json after = json::parse(test::read_bytes(settings_file));
  EXPECT_EQ(after["autoCheckUpdates"], false);
  EXPECT_EQ(after["autoDownloadUpdates"], true);
  EXPECT_EQ(after["updateSource"], "hk");
  // With the three saved keys removed from both sides, the remaining settings must be equal, which
  // shows that the save changed nothing else.
  for (const std::string key : {"autoCheckUpdates", "autoDownloadUpdates", "updateSource"}) {
    after.erase(key);
    before.erase(key);
  }
  EXPECT_EQ(after, before);

  // The tag 0.7.54 lacks its v and is refused before a page is opened; the counts below confirm
  // it.
  EXPECT_EQ(answer_to(lines, 2)["err"]["message"], "应用更新失败: 发布标签必须以 v 开头");
  EXPECT_EQ(answer_to(lines, 3)["ok"], nullptr);
  const auto calls = read_shell_journal(journal);
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       app::ShellCall{"open_url", {"https://github.com/TALQO/brimvale/releases/tag/v0.7.55"}}),
            1);
  // The count above finds the one expected address, this one counts every open_url. Both being 1
  // means no other page was opened.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const app::ShellCall& c) { return c.operation == "open_url"; }),
            1);

  EXPECT_EQ(answer_to(lines, 4)["err"]["message"], "应用更新失败: 安装需要用户确认；安装期间代理会暂时停止");
  // The fifth request: the gate is entered and left around the refused claim, before its answer.
  std::vector<json> gate;
  // Collects from the start of the output up to answer 5, so the two entries also show that
  // requests 1 to 4, the unconfirmed installation among them, did not touch the gate. Stopping
  // there leaves out whatever the shutdown reports.
  for (const json& line : lines) {
    if (line.contains("id") && line["id"] == 5) break;
    if (line.contains("event") && line["event"] == "app-lifecycle") gate.push_back(line["payload"]);
  }
  EXPECT_EQ(answer_to(lines, 5)["err"]["message"], "应用更新失败: 请先下载并验证当前选定的新版本");
  ASSERT_EQ(gate.size(), 2U);
  EXPECT_EQ(gate[0]["phase"], "updating");
  EXPECT_EQ(gate[1]["phase"], "open");
  // Leaving the gate raises the generation by one: entered at 4, it would be open again at 5.
  EXPECT_EQ(gate[1]["generation"].get<int>(), gate[0]["generation"].get<int>() + 1);
}

}  // namespace
}  // namespace brimvale::testing
