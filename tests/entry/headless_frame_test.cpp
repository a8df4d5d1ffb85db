// The application's frame as a tool driving brimvale-headless meets it: the theme and language commands
// with the windows and tray they change, the log line a failed command leaves, the session marks in
// "state.json", the window at start, and a start that a damaged settings file stops.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_rule_grammar.h"
#include "platform/linux_file_system.h"
#include "storage/settings_store.h"
#include "support/headless_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives brimvale-headless through whole starts in a scratch home and compares four traces: its
// answers on stdout, the calls in the shell journal, the application log and the JSON documents in
// the data folder. Home ties these to one folder, so a second run on the same Home is a second
// start that finds what the first one left. Most tests that need prepared documents therefore run
// once with empty input, alter the files and run again. Log and journal are read after the program
// has ended.
constexpr std::string_view kLogFile = "app-log-v1.json";
constexpr std::string_view kFailurePrefix = "操作失败：";
constexpr int kLevelInfo = 0;
constexpr int kLevelError = 2;
constexpr int kSourceApp = 0;

// A home folder of one test, the shell journal beside it.
class Home {
 public:
  [[nodiscard]] std::filesystem::path data() const { return app_data_folder(scratch_.path()); }
  [[nodiscard]] std::filesystem::path journal() const { return scratch_ / "calls"; }

  // Adds the journal option behind the caller's arguments. The journal path stays the same for the
  // life of the Home, so the calls of several runs gather in one file; a test that wants only the
  // last run must remove the journal or subtract the earlier count.
  ProgramRun run(const std::string& input, std::vector<std::string> arguments = {},
                 const Environment& overrides = {}) const {
    arguments.push_back(record_shell_calls_option(journal()));
    return run_headless(scratch_.path(), input, arguments, overrides);
  }
  [[nodiscard]] std::unique_ptr<HeadlessChild> start(const Environment& overrides = {}) const {
    return std::make_unique<HeadlessChild>(scratch_.path(), std::vector{record_shell_calls_option(journal())},
                                           overrides);
  }

  // Keeps the journal's order, so a test can compare the result with a list of expected calls and
  // thereby check their number and sequence as well.
  [[nodiscard]] std::vector<app::ShellCall> calls(std::string_view operation) const {
    std::vector<app::ShellCall> found;
    for (auto& call : read_shell_journal(journal())) {
      if (call.operation == operation) found.push_back(std::move(call));
    }
    return found;
  }
  [[nodiscard]] std::vector<StoredLogEntry> log() const { return read_app_log_file(data() / kLogFile); }
  // Parsing throws on a damaged document, so tests that damage one compare its raw bytes instead.
  [[nodiscard]] json document(std::string_view name) const {
    return json::parse(test::read_bytes(data() / name));
  }

 private:
  test::ScratchFolder scratch_;
};

// Doubled braces are fmt's escape for single ones. args goes in as raw JSON, not as a quoted
// string: request(2, "app_info") gives {"id":2,"command":"app_info","args":{}} and a line feed.
std::string request(int id, std::string_view command, std::string_view args = "{}") {
  return fmt::format("{{\"id\":{},\"command\":\"{}\",\"args\":{}}}\n", id, command, args);
}

// The answer to request `id` among the output lines; null when there is none.
json answer(const std::string& out, int id) {
  for (const std::string& line : text_lines(out)) {
    // Each line up to the answer must be valid JSON, or parse throws. Events carry no id and are
    // passed over.
    const json value = json::parse(line);
    if (value.contains("id") && value["id"] == id) return value;
  }
  // Callers may index the null result with ["ok"]: that yields null again, so their comparison
  // fails without an exception.
  return nullptr;
}

// A braced list of pairs that each begin with a string becomes a JSON object, not an array.
json failure(std::string_view code, std::string_view message) { return {{"code", code}, {"message", message}}; }

// The code and message of an error answer, the fields a caller matches.
json failure_of(const json& answered) {
  // Anything that is not an error comes back whole, so a failed comparison prints the answer that
  // arrived.
  if (!answered.contains("err")) return answered;
  return failure(answered["err"]["code"].get<std::string>(), answered["err"]["message"].get<std::string>());
}

// Reduces the log to its failure entries, each written as message and repeat count, such as
// "操作失败：INVALID_INPUT（input） x1". Level and source are checked on the way, so the callers compare
// only texts, counts and order.
std::vector<std::string> failure_lines(const std::vector<StoredLogEntry>& entries) {
  std::vector<std::string> lines;
  for (const StoredLogEntry& entry : entries) {
    if (!entry.message.starts_with(kFailurePrefix)) continue;
    EXPECT_EQ(entry.level, kLevelError) << entry.message;
    EXPECT_EQ(entry.source, kSourceApp) << entry.message;
    lines.push_back(fmt::format("{} x{}", entry.message, entry.count));
  }
  return lines;
}

// The requests `lines` (numbered from 1) sent one after the other, each once the one before has its
// answer; everything the driver wrote.
ProgramRun one_after_another(const Home& home, const std::vector<std::string>& lines) {
  const auto child = home.start();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\n')) line.remove_suffix(1);
    child->send(line);
    // The comma after the number keeps id 1 from matching id 10. The check does not stop the
    // function, so the child is still stopped and its output returned when an answer is missing.
    EXPECT_TRUE(child->wait_for_line(fmt::format(R"({{"id":{},)", i + 1), 20s)) << lines[i];
  }
  return child->stop();
}

// The calls a relabelling makes, in the order the comparisons require: show, stop, quit.
std::vector<app::ShellCall> labels(std::string_view show, std::string_view stop, std::string_view quit) {
  return {{"set_tray_item_label", {"show", std::string(show)}},
          {"set_tray_item_label", {"stop", std::string(stop)}},
          {"set_tray_item_label", {"quit", std::string(quit)}}};
}

// "purple" is one of the application's own themes. The document and the answer keep that word,
// while the native windows receive "dark" for it. The second request shows that a capital letter
// is enough for a refusal.
TEST(HeadlessTheme, IsStoredAsSentWhileTheWindowsTakeItsNativeTheme) {
  const Home home;
  const ProgramRun run =
      home.run(request(1, "set_app_theme", R"({"theme":"purple"})") + request(2, "set_app_theme", R"({"theme":"Dark"})"));
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Indexing works directly on the returned value; if the answer were missing, view would be null
  // and each check on it would fail.
  const json view = answer(run.out, 1)["ok"];
  EXPECT_EQ(view["theme"], "purple");
  EXPECT_EQ(view.size(), 16U) << view;  // the page's view: no secret, no outbound choice
  EXPECT_FALSE(view.contains("controllerSecret"));
  EXPECT_EQ(failure_of(answer(run.out, 2)), failure("INVALID_INPUT", "输入错误: 无效主题"));

  EXPECT_EQ(home.document("settings.json")["theme"], "purple");
  // The first is the setup's, from the stored "system"; the refused word changes nothing.
  const std::vector<app::ShellCall> themes = {{"set_theme", {"system"}}, {"set_theme", {"dark"}}};
  EXPECT_EQ(home.calls("set_theme"), themes);
}

TEST(HeadlessFailures, LeaveOneLogLineExactlyWhenTheirCommandLogs) {
  const Home home;
  // In this order: a command that waits for the configuration lock answers after the ones sent behind it.
  const ProgramRun run = one_after_another(home, {request(1, "set_app_theme", R"({"theme":"Dark"})"),
                                                  request(2, "open_startup_settings"),
                                                  request(3, "open_tun_helper_settings"),
                                                  request(4, "set_app_locale", R"({"preference":"zh-CN"})")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(failure_of(answer(run.out, 2)),
            failure("PLATFORM_ERROR", "系统网络设置失败: 请打开系统的启动应用设置核对允许状态"));
  EXPECT_EQ(answer(run.out, 3)["err"]["code"], "PLATFORM_ERROR");
  EXPECT_EQ(failure_of(answer(run.out, 4)), failure("INVALID_INPUT", "输入错误: 无效的界面语言"));

  // Four failed commands leave three lines: of the two PLATFORM_ERROR answers only one is logged,
  // as a second would show up as x2 or as a line of its own. The two INVALID_INPUT entries have
  // the same text, yet stay apart with a count of 1 each.
  const std::vector<std::string> expected = {"操作失败：INVALID_INPUT（input） x1",
                                             "操作失败：PLATFORM_ERROR（platform） x1",
                                             "操作失败：INVALID_INPUT（input） x1"};
  EXPECT_EQ(failure_lines(home.log()), expected);
}

TEST(HeadlessFailures, OfTheLoginItemStatusReachThePageWithoutALogLine) {
  const Home home;
  const auto child = home.start();
  child->send(request(1, "app_info"));
  // The answer proves that the start is over. Damaging the settings earlier could make the start
  // itself fail with exit code 101.
  ASSERT_TRUE(child->wait_for_line("{\"id\":1,", 20s));
  // Damaged under the running application, so only the commands that read it meet it.
  test::write_bytes(home.data() / "settings.json", "{\"schemaVersion\": 3,");
  child->send(request(2, "get_startup_status"));
  const auto status = child->wait_for_line("{\"id\":2,", 20s);
  child->send(request(3, "repair_startup_registration"));
  const auto repair = child->wait_for_line("{\"id\":3,", 20s);
  const auto ended = child->stop();
  ASSERT_EQ(ended.exit_code, 0) << ended.err;

  // Checked before the values are dereferenced, and only after the stop, so that the message can
  // show the whole output.
  ASSERT_TRUE(status && repair) << ended.out;
  // Both meet the settings reader's failure, and only the page hears of it.
  EXPECT_EQ(json::parse(*status)["err"]["code"], "IO_ERROR") << *status;
  EXPECT_EQ(json::parse(*repair)["err"]["code"], "IO_ERROR") << *repair;
  EXPECT_EQ(failure_lines(home.log()), std::vector<std::string>{});
}

TEST(HeadlessLanguage, RelabelsTheTrayAndARefusedChoiceKeepsTheLabels) {
  const Home home;
  // One choice after the other, as a person makes them.
  const ProgramRun run = one_after_another(home, {request(1, "set_app_locale", R"({"preference":"zh-Hans"})"),
                                                  request(2, "set_app_locale", R"({"preference":"en"})"),
                                                  request(3, "set_app_locale", R"({"preference":"zh-CN"})")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(answer(run.out, 1)["ok"],
            json::parse(R"({"preference":"zh-Hans","language":"zh-Hans","formatLocale":"zh-CN","selectionPending":false})"));
  EXPECT_EQ(answer(run.out, 2)["ok"],
            json::parse(R"({"preference":"en","language":"en","formatLocale":"en","selectionPending":false})"));
  EXPECT_EQ(failure_of(answer(run.out, 3)), failure("INVALID_INPUT", "输入错误: 无效的界面语言"));

  // Two accepted choices make 2 x 3 = 6 label calls. The refused "zh-CN" adds none, although the
  // same word is a valid formatLocale in the first answer.
  auto expected = labels("显示主窗口", "停止 Mihomo", "退出");
  const auto english = labels("Show main window", "Stop Mihomo", "Quit");
  expected.insert(expected.end(), english.begin(), english.end());
  EXPECT_EQ(home.calls("set_tray_item_label"), expected);
  const json settings = home.document("settings.json");
  // The last accepted choice is what stays stored; the refusal after it leaves the document alone.
  EXPECT_EQ(settings["locale"], "en");
  EXPECT_EQ(settings["languageSelectionPending"], false);
}

// The session's language list is given in LANGUAGE, separated by colons. Choosing "system" leaves
// the language as it was but still counts as a choice: selectionPending goes from true to false.
TEST(HeadlessLanguage, SystemFollowsTheFirstSupportedLanguageOfTheSession) {
  const Home home;
  const ProgramRun run = home.run(request(1, "app_locale") + request(2, "set_app_locale", R"({"preference":"system"})"),
                                  {}, {{"LANGUAGE", "fil_PH:de_AT"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Filipino has no catalog; Austrian German is German with its own formats.
  EXPECT_EQ(answer(run.out, 1)["ok"],
            json::parse(R"({"preference":"system","language":"de","formatLocale":"de-AT","selectionPending":true})"));
  EXPECT_EQ(answer(run.out, 2)["ok"],
            json::parse(R"({"preference":"system","language":"de","formatLocale":"de-AT","selectionPending":false})"));

  const auto trays = home.calls("create_tray");
  ASSERT_EQ(trays.size(), 1U);
  // After the tray's id and title come pairs of item id and label, so the tray is created in
  // German from the beginning.
  const std::vector<std::string> tray = {"main",  "Brimvale", "show", "Hauptfenster anzeigen", "stop", "Mihomo stoppen",
                                         "quit", "Beenden"};
  EXPECT_EQ(trays[0].arguments, tray);
  // These three calls come from the second request. The setup puts its labels into create_tray,
  // and the choice sends them again even though they are the same.
  EXPECT_EQ(home.calls("set_tray_item_label"), labels("Hauptfenster anzeigen", "Mihomo stoppen", "Beenden"));
}

TEST(HeadlessSession, IsMarkedRunningFromTheSetupOnAndCleanAfterTheQuit) {
  const Home home;
  const auto child = home.start();
  child->send(request(1, "app_info"));
  ASSERT_TRUE(child->wait_for_line("{\"id\":1,", 20s));
  // Read while the program is still running: a process killed now would leave false behind, which
  // is how a later start can tell it from a clean quit.
  EXPECT_EQ(home.document("state.json")["cleanShutdown"], false);
  const auto ended = child->stop();

  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(home.document("state.json")["cleanShutdown"], true);
  const auto entries = home.log();
  // back() on an empty list is undefined, so an empty log has to end the test here.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "lifecycle cleanup=completed");
  EXPECT_EQ(entries.back().level, kLevelInfo);
  EXPECT_EQ(entries.back().source, kSourceApp);
  const auto exits = home.calls("exit");
  // The whole list is compared, so a second exit call would fail as well as a wrong code.
  EXPECT_EQ(exits, (std::vector<app::ShellCall>{{"exit", {"0"}}}));
}

// Each case makes a healthy first start, replaces one document with a damaged form and starts
// again. The damage function receives the document of the first start, so a case can remove a
// single key and leave the rest valid.
TEST(HeadlessStart, ADamagedDocumentEndsItNamingTheFileBeforeTheReadersTextAndStaysAsItWas) {
  struct Case {
    const char* name;
    const char* document;
    std::function<std::string(const json& first_run)> damage;
  };
  const Case cases[] = {
      {"settings cut short", "settings.json", [](const json&) { return std::string("{\"schemaVersion\": 3,"); }},
      {"settings without a required key", "settings.json",
       [](const json& first_run) {
         // The parameter is const, so the key is erased from a copy.
         json without = first_run;
         without.erase("controllerPort");
         return without.dump(2);
       }},
      {"state cut short", "state.json", [](const json&) { return std::string("{\"schemaVersion\": 3,"); }},
  };
  for (const Case& c : cases) {
    const Home home;
    ASSERT_EQ(home.run("").exit_code, 0) << c.name;
    const std::string damaged = c.damage(home.document(c.document));
    test::write_bytes(home.data() / c.document, damaged);

    const ProgramRun run = home.run("");
    platform::LinuxFileSystem fs;
    // The expected text comes from the same reader, called here on the same file, so the test
    // fixes only the words around it. string_view makes this a comparison of text; == on two const
    // char pointers would compare addresses.
    const auto reader = std::string_view(c.document) == "settings.json"
                            ? storage::load_app_settings(fs, home.data(), &routing::normalize_user_rules).error()
                            : storage::load_persistent_state(fs, home.data()).error();
    EXPECT_EQ(run.exit_code, 101) << c.name;
    EXPECT_EQ(run.err, "Failed to setup app: 文件操作失败: " + std::string(c.document) + ": " + reader.text + "\n")
        << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // Unchanged bytes show that the failed start did not write defaults over the file.
    EXPECT_EQ(test::read_bytes(home.data() / c.document), damaged) << c.name;
  }
}

// One hand edit of the rules or the route must not lock the user out: the start goes on, says once
// which file it could not read, and leaves the file to be mended.
TEST(HeadlessStart, ADamagedRulesOrRouteDocumentStartsItWithOneWarningNamingTheFileLeftAsItWas) {
  constexpr int kLevelWarn = 1;
  for (const std::string document : {"user-rules.json", "local-routing/domains.json"}) {
    const Home home;
    ASSERT_EQ(home.run("").exit_code, 0) << document;
    // The local-routing folder need not exist after a first start. For user-rules.json the parent
    // is the data folder itself, and the call does nothing.
    std::filesystem::create_directories((home.data() / document).parent_path());
    test::write_bytes(home.data() / document, "{\"schemaVersion\": 1,");

    const ProgramRun run = home.run(request(1, "app_info"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // An ordinary command is answered, so the application is usable and has not merely ended with
    // 0.
    EXPECT_TRUE(answer(run.out, 1).contains("ok")) << run.out;
    EXPECT_EQ(test::read_bytes(home.data() / document), "{\"schemaVersion\": 1,");
    const auto entries = home.log();
    // Matches only the beginning of the message, with the path relative to the data folder;
    // whatever follows it is left open.
    const auto warnings = std::ranges::count_if(entries, [&](const StoredLogEntry& entry) {
      return entry.message.starts_with(document + " 无法读取，已保留原文件") && entry.level == kLevelWarn &&
             entry.source == kSourceApp;
    });
    EXPECT_EQ(warnings, 1) << document;
  }
}

TEST(HeadlessStart, SomethingOtherThanAFileInPlaceOfADocumentEndsItAtOnceNamingTheFile) {
  struct Case {
    const char* name;
    const char* document;
    // A plain open of a FIFO for reading blocks until someone opens it for writing. The FIFO cases
    // therefore need a start that notices the file type and does not wait.
    bool fifo;  // else a folder
    const char* text;
  };
  const Case cases[] = {
      {"a FIFO for the settings", "settings.json", true, "不是普通文件"},
      {"a FIFO for the state", "state.json", true, "不是普通文件"},
      {"a folder for the settings", "settings.json", false, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    const Home home;
    ASSERT_EQ(home.run("").exit_code, 0) << c.name;
    const auto path = home.data() / c.document;
    // The first start's file must go first: mkfifo fails on a name that exists, and a folder
    // cannot be created over a file.
    std::filesystem::remove(path);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.name;
    } else {
      std::filesystem::create_directory(path);
    }

    const ProgramRun run = home.run("");
    EXPECT_EQ(run.exit_code, 101) << c.name;
    // The folder case expects the system's own error, EISDIR, which is 21 on Linux; the FIFO cases
    // expect a text of the application's own.
    EXPECT_EQ(run.err, fmt::format("Failed to setup app: 文件操作失败: {}: {}\n", c.document, c.text)) << c.name;
  }
}

// The instance lock is the one file of the data folder the start opens before anything else: a folder
// in its place ends the start with a line that names it.
TEST(HeadlessStart, SomethingOtherThanAFileInPlaceOfTheInstanceLockEndsItNamingTheLock) {
  const Home home;
  ASSERT_EQ(home.run("").exit_code, 0);
  std::filesystem::remove(home.data() / "instance.lock");
  std::filesystem::create_directory(home.data() / "instance.lock");
  const ProgramRun run = home.run("");
  EXPECT_EQ(run.exit_code, 101);
  // The line begins with "single instance" where the document failures begin with "Failed to setup
  // app", so the two stages can be told apart, although both end with 101.
  EXPECT_EQ(run.err, "single instance: instance.lock: Is a directory (os error 21)\n");
}

// Writes killed half-way leave their temporary copies and backups (the settings' ones hold the
// controller secret): the next start removes them before it writes anything and says how many there were.
TEST(HeadlessStart, RemovesTheTemporaryFilesOfCutOffWritesAndLogsHowMany) {
  const Home home;
  ASSERT_EQ(home.run("").exit_code, 0);
  const std::string id = "0b6c4b1e-9a39-4c5e-8e43-2f1c9d7a0e55";
  // A temporary copy is named with a dot, the document's name, an id and ".tmp"; a backup with a
  // dot, the name and ".backup". The third entry lies in a subfolder, so the cleanup has to look
  // there too.
  const std::vector<std::filesystem::path> stale = {
      home.data() / (".settings.json." + id + ".tmp"),
      home.data() / (".app-log-v1.json." + id + ".tmp"),
      home.data() / "runtime" / (".active.yaml." + id + ".tmp"),
      home.data() / ".settings.json.backup",  // beside settings.json
  };
  // The same name shapes around a file that is not the application's. They must survive, so the
  // cleanup may not go by the ending alone.
  const std::vector<std::filesystem::path> kept = {
      home.data() / "readme.txt",
      home.data() / (".readme.txt." + id + ".tmp"),
      home.data() / ".readme.txt.backup",
  };
  for (const auto& path : stale) test::write_bytes(path, "{\"controllerSecret\": \"cut off\"}");
  for (const auto& path : kept) test::write_bytes(path, "the user's");

  const ProgramRun run = home.run("");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  const auto entries = home.log();
  const auto count = std::ranges::count_if(entries, [](const StoredLogEntry& entry) {
    // The 4 is the number of entries in stale; adding one there means changing this text as well.
    return entry.message == "已清理 4 个中断写入留下的临时文件" && entry.level == kLevelInfo &&
           entry.source == kSourceApp;
  });
  EXPECT_EQ(count, 1);
}

// The window stays hidden only when both conditions hold: silent startup is on and an argument is
// exactly "--autostart". Each of the other three cases breaks one of them.
TEST(HeadlessStart, ShowsTheWindowUnlessTheLoginItemStartedItSilently) {
  struct Case {
    const char* name;
    bool silent_startup;
    std::vector<std::string> arguments;
    bool shown;
  };
  const Case cases[] = {
      {"manual start", true, {}, true},
      {"login item, silent", true, {"--autostart"}, false},
      {"login item, not silent", false, {"--autostart"}, true},
      {"a look-alike argument", true, {"--autostart=yes"}, true},
  };
  for (const Case& c : cases) {
    const Home home;
    // Silent startup is on in a fresh home, so only the case that turns it off needs a first start
    // to write the settings.
    if (!c.silent_startup) {
      ASSERT_EQ(home.run("").exit_code, 0) << c.name;
      json settings = home.document("settings.json");
      settings["silentStartup"] = false;
      test::write_bytes(home.data() / "settings.json", settings.dump(2));
      // The preparing start was a manual one and showed the window; its call would otherwise be
      // counted below.
      std::filesystem::remove(home.journal());
    }
    ASSERT_EQ(home.run("", c.arguments).exit_code, 0) << c.name;
    EXPECT_EQ(home.calls("show_window").size(), c.shown ? 1U : 0U) << c.name;
    // The start shows and does nothing more to the window: no focus, no view of its own.
    EXPECT_TRUE(home.calls("focus_window").empty()) << c.name;
    // The first argument of an emit call is the event's name. With no emit calls the loop checks
    // nothing, which is fine here.
    for (const auto& emitted : home.calls("emit")) EXPECT_NE(emitted.arguments[0], "navigate-view") << c.name;
  }
}

// Without a closing brace, as it serves as the beginning of a line whose payload varies.
constexpr std::string_view kTrafficEvent = "{\"event\":\"global-traffic\"";

TEST(HeadlessTraffic, SamplesTheMachinesAdaptersIntoThePageAndTheTray) {
  const Home home;
  const auto child = home.start();
  // The baseline, then a sample with rates.
  const auto baseline = child->wait_for_line(kTrafficEvent, 20s);
  const auto sample = child->wait_for_line(kTrafficEvent, 20s);
  ASSERT_TRUE(baseline && sample);
  const json first = json::parse(*baseline)["payload"];
  // A rate needs two readings of the counters, so the first event can only report 0 and no
  // interfaces.
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["uploadBytesPerSecond"], 0);
  EXPECT_EQ(first["interfaces"], json::array());
  const json later = json::parse(*sample)["payload"];
  // The value depends on the machine's traffic, so only its type is checked. The parser marks
  // whole numbers from 0 up as unsigned; a negative or fractional rate would fail.
  EXPECT_TRUE(later["uploadBytesPerSecond"].is_number_unsigned());
  EXPECT_TRUE(later["sampledAt"].get<std::string>().ends_with("Z"));
  for (const auto& name : later["interfaces"]) EXPECT_NE(name, "lo");

  child->send(request(1, "global_traffic_snapshot"));
  const auto answer = child->wait_for_line("{\"id\":1,", 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["ok"]["enabled"], true);
  // Stopped before the journal is read, so the tooltip calls are complete.
  child->stop();

  const auto tooltips = home.calls("set_tray_tooltip");
  ASSERT_FALSE(tooltips.empty());
  EXPECT_TRUE(tooltips.front().arguments.at(0).starts_with("Brimvale\n↑ ")) << tooltips.front().arguments.at(0);
}

TEST(HeadlessTraffic, WithTheDisplayOffNothingIsSampledAndTheSnapshotIsEmpty) {
  const Home home;
  home.run("");  // the first start writes the settings
  json settings = home.document("settings.json");
  settings["showGlobalTraffic"] = false;
  test::write_bytes(home.data() / "settings.json", settings.dump(2));
  // The first start's display was on: its tooltip calls are already in the journal.
  const std::size_t earlier_tooltips = home.calls("set_tray_tooltip").size();

  const auto run = home.run(request(1, "global_traffic_snapshot"));
  EXPECT_EQ(answer(run.out, 1)["ok"], json::parse(R"({"enabled":false,"uploadBytesPerSecond":0,)"
                                                  R"("downloadBytesPerSecond":0,"sampledAt":null,"interfaces":[]})"));
  // Searches the raw output, not the one filtered by without_traffic_samples, which would hide the
  // very events this line rules out.
  EXPECT_EQ(run.out.find(kTrafficEvent), std::string::npos);
  EXPECT_EQ(home.calls("set_tray_tooltip").size(), earlier_tooltips);
}

}  // namespace
}  // namespace brimvale::testing
