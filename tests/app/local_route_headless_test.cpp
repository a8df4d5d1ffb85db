// The local route and the Codex restore as a tool driving brimvale-headless sees them, with the Codex
// configuration folder inside the test's own folder: the fresh state, turning the route off, the
// settings checks, the restores at start-up, on request and at quit, and the confinement of every
// path the lease names.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_run.h"
#include "support/scratch_folder.h"
#include "util/sha256.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::entry_names;
using test::read_bytes;
using test::write_bytes;

// The trailing "# default" tells two kinds of restore apart: putting the whole text back keeps it,
// while undoing single fields in an edited file leaves a plain model_provider line.
const std::string kOriginal = "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"  # default\n";
// Differs from kOriginal in two places: the model_provider line and the table at the end. A
// restore of an edited file has to undo exactly these.
const std::string kInstalled =
    "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"quillmarn\"\n\n"
    "[model_providers.quillmarn]\nname = \"Brimvale\"\nbase_url = \"http://127.0.0.1:15731/v1\"\n";
constexpr std::string_view kBackupName = "codex-config.backup.toml";

// Talks to one child process by request and answer. Each call waits for its own answer before
// returning, so what a test then reads from disk is the state after that call.
class RouteConversation {
 public:
  RouteConversation(const std::filesystem::path& home, const Environment& overrides) : child_(home, {}, overrides) {}

  // The answer line as the driver wrote it.
  std::string ask_line(std::string_view command, const json& args = json::object()) {
    // Ids start at 1 and rise by one for each call, so a test can predict them: the second
    // question of a conversation is answered with id 2.
    const int id = ++last_id_;
    child_.send(json{{"id", id}, {"command", command}, {"args", args}}.dump());
    // The comma after the number closes it: without it, the text for id 1 would also match the
    // answer to id 10. The text also expects the id to be the first key of the answer.
    const auto line = child_.wait_for_line(R"({"id":)" + std::to_string(id) + ",", 60000ms);
    EXPECT_TRUE(line) << command;
    // The expectation above records a missing answer but does not stop the test. An empty object
    // still parses, so the caller goes on to fail in its own checks instead of throwing on bad
    // JSON.
    return line.value_or("{}");
  }
  json ask(std::string_view command, const json& args = json::object()) { return json::parse(ask_line(command, args)); }
  // The error message of a refused call.
  std::string refusal(std::string_view command, const json& args = json::object()) {
    const json answer = ask(command, args);
    EXPECT_TRUE(answer.contains("err")) << answer.dump();
    // An error object without a message yields its whole JSON. A call that unexpectedly succeeds
    // yields an empty string, which cannot equal any of the expected messages.
    return answer.contains("err") ? answer["err"].value("message", answer["err"].dump()) : std::string();
  }
  ProgramRun stop() { return child_.stop(); }

 private:
  HeadlessChild child_;
  int last_id_ = 0;
};

// Keeps the Codex folder and the application's data under one scratch folder, and lets a test put
// a configuration and a lease in place before or after the start. The write helpers create the
// folders they need; the path helpers create nothing, so tests can check that a folder is absent.
class LocalRouteHeadless : public ::testing::Test {
 protected:
  std::filesystem::path codex() const { return home_.path() / "codex"; }
  std::filesystem::path config() const { return codex() / "config.toml"; }
  std::filesystem::path route_folder() const { return app_data_folder(home_.path()) / "local-routing"; }
  std::filesystem::path settings_file() const { return route_folder() / "settings.json"; }
  std::filesystem::path lease_file() const { return route_folder() / "codex-lease.json"; }

  // Writes the record of an attachment: which file was changed, its text before and after, and the
  // name of the backup. A missing original becomes JSON null. Tests override the backup name or
  // the configuration path to make the lease point somewhere else.
  void write_lease(const std::optional<std::string>& original, const std::string& installed,
                   std::string_view backup_name = kBackupName, std::optional<std::string> config_path = std::nullopt) {
    std::filesystem::create_directories(route_folder());
    write_bytes(lease_file(), json{{"configPath", config_path.value_or(config().string())},
                                   {"original", original ? json(*original) : json(nullptr)},
                                   {"installed", installed},
                                   {"backupName", backup_name}}
                                  .dump());
    // The backup is stored under the usual name even when the lease names another. Its content is
    // deliberately not the original text, so a configuration that comes back as kOriginal must
    // have been taken from the lease.
    write_bytes(route_folder() / kBackupName, "backup");
  }
  void write_config(std::string_view text) {
    std::filesystem::create_directories(codex());
    write_bytes(config(), text);
  }
  RouteConversation start(const Environment& overrides = {}) {
    Environment environment = {{"CODEX_HOME", codex().string()}};
    // Overrides are appended after the default CODEX_HOME. The test with a relative folder passes
    // the same name again and relies on the later entry taking effect.
    for (const auto& entry : overrides) environment.push_back(entry);
    return RouteConversation(home_.path(), environment);
  }

  test::ScratchFolder home_;
};

// Takes the value by copy, so a case can change one key while the caller's settings stay valid for
// the next case.
json with(json value, std::string_view key, const json& changed) {
  value[std::string(key)] = changed;
  return value;
}

// Carries the revision of the status it is given. Passing an older status therefore builds a
// request for a configuration that may have changed since.
json restore_args(const json& status) {
  return {{"attach", false}, {"expectedConfigRevision", status["codex"]["configRevision"]}, {"confirmed", true}};
}

TEST_F(LocalRouteHeadless, AFreshFolderReportsTheDefaultsAndWritesNothing) {
  auto app = start();
  // Parsed as ordered_json because plain json sorts its keys, which would hide the order in which
  // the answer was written.
  const auto status = nlohmann::ordered_json::parse(app.ask_line("local_route_status"))["ok"];
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "enabled", "running", "settings", "endpoint", "requests",
                                            "active", "completed", "failed", "lastStatus", "lastError",
                                            "lastDiagnostic", "codex", "stability"}));
  // Converted to plain json so that this comparison covers the values and not the key order.
  EXPECT_EQ(json(status["settings"]),
            (json{{"listenPort", 15731},
                  {"mode", "compatible"},
                  {"upstream", "chatgpt"},
                  {"outboundProxy", ""},
                  {"allowedUrls",
                   {{{"url", "https://chatgpt.com/backend-api/codex"}, {"enabled", true}},
                    {{"url", "https://api.openai.com/v1"}, {"enabled", true}}}}}));
  EXPECT_EQ(status["revision"], 0);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["endpoint"], "http://127.0.0.1:15731");
  for (const char* counter : {"requests", "active", "completed", "failed", "lastStatus"}) EXPECT_EQ(status[counter], 0);
  EXPECT_TRUE(status["lastError"].is_null());
  EXPECT_TRUE(status["lastDiagnostic"].is_null());
  // The configuration revision is a hash over a presence flag and the file's bytes. With no
  // config.toml that text is "false:"; an existing file gives "true:" followed by its content, so
  // an absent file and an empty one have different revisions.
  EXPECT_EQ(json(status["codex"]), (json{{"configRevision", sha256_hex("false:")},
                                         {"attached", false},
                                         {"hasBackup", false},
                                         {"provider", "openai"},
                                         {"endpoint", nullptr},
                                         {"warning", nullptr},
                                         {"backupPath", nullptr}}));
  EXPECT_TRUE(status["stability"].is_object());
  EXPECT_EQ(app.ask("legacy_route_status"), (json{{"id", 2}, {"ok", nullptr}}));
  // Both status calls have been answered by now, so reading the state must not create either
  // folder.
  EXPECT_FALSE(std::filesystem::exists(route_folder()));
  EXPECT_FALSE(std::filesystem::exists(codex()));
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(LocalRouteHeadless, TheRouteOnlyTurnsOffAndNothingItAnswersOrLogsHoldsTheToken) {
  auto app = start();
  // Revision 0 stands for settings that have not been stored yet.
  const json off = {{"enabled", false}, {"expectedRevision", 0}, {"confirmed", true}};
  EXPECT_EQ(app.refusal("set_local_route_enabled", {{"enabled", false}, {"expectedRevision", 0}, {"confirmed", false}}),
            "输入错误: 启停路由需要确认");
  // The missing confirmation is refused before anything is written.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  const json first = app.ask("set_local_route_enabled", off);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // Turning off a route that is already off still counts as a change: it stores the file and moves
  // the revision from 0 to 1.
  EXPECT_EQ(first["ok"]["revision"], 1);
  const std::string stored = read_bytes(settings_file());
  const json document = json::parse(stored);
  EXPECT_EQ(document["schemaVersion"], 2);
  EXPECT_EQ(document["revision"], 1);
  EXPECT_EQ(document["enabled"], false);
  const std::string token = document["accessToken"];
  // The token is 32 lowercase hexadecimal digits. It is kept to be searched for later in the
  // output and the log.
  EXPECT_EQ(token.size(), 32U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(stored.ends_with("\n"));
  // The file holds the token, so its owner alone may read or write it.
  EXPECT_EQ(test::mode_of(settings_file()), 0600U);

  // This request still names revision 0 while the stored one is 1, so it is refused as out of
  // date.
  EXPECT_EQ(app.refusal("set_local_route_enabled", off), "状态冲突: 路由设置已变化，请刷新后重试");
  // The revision is current and the call is confirmed, which leaves the attempt to turn the route
  // on as the reason for the refusal.
  EXPECT_EQ(app.refusal("set_local_route_enabled", {{"enabled", true}, {"expectedRevision", 1}, {"confirmed", true}}),
            "状态冲突: 旧模型中转已停用，请使用域名路由");
  // The hash matches the absent configuration, so attaching is refused for its own sake and not
  // because of a stale revision.
  EXPECT_EQ(app.refusal("set_codex_route",
                        {{"attach", true}, {"expectedConfigRevision", sha256_hex("false:")}, {"confirmed", true}}),
            "状态冲突: 新 Codex 接入暂时停用；仅保留旧接入恢复入口");
  EXPECT_EQ(app.refusal("set_codex_route",
                        {{"attach", false}, {"expectedConfigRevision", sha256_hex("false:")}, {"confirmed", false}}),
            "输入错误: 修改 Codex 接入需要确认");
  // Comparing the bytes shows that none of the four refusals rewrote the settings or raised the
  // revision.
  EXPECT_EQ(read_bytes(settings_file()), stored);
  EXPECT_FALSE(std::filesystem::exists(codex()));

  const json second = app.ask("set_local_route_enabled", {{"enabled", false}, {"expectedRevision", 1}, {"confirmed", true}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["revision"], 2);
  // A later save keeps the token made by the first one.
  EXPECT_EQ(json::parse(read_bytes(settings_file()))["accessToken"], token);

  // The program is stopped first, so the searches below cover its whole output and a log that
  // includes the shutdown.
  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out.find(token), std::string::npos);
  EXPECT_EQ(ended.err.find(token), std::string::npos);
  for (const auto& entry : read_app_log_file(app_data_folder(home_.path()) / "app-log-v1.json")) {
    EXPECT_EQ(entry.message.find(token), std::string::npos);
    // The refusals above are expected answers and must not appear in the log as failed operations.
    EXPECT_EQ(entry.message.find("操作失败"), std::string::npos) << entry.message;
  }
}

TEST_F(LocalRouteHeadless, SavedSettingsAreCheckedAgainstTheApplicationsPorts) {
  auto app = start();
  const json settings_answer = app.ask("get_settings");
  ASSERT_TRUE(settings_answer.contains("ok")) << settings_answer.dump();
  // The ports are read from the running application, so the clashing cases below use the ones it
  // really has.
  const int mixed = settings_answer["ok"]["mixedPort"];
  const int controller = settings_answer["ok"]["controllerPort"];
  json settings = {{"listenPort", mixed + 1}, {"mode", "native"}, {"upstream", "openai_api"}, {"outboundProxy", ""}};
  json urls = json::array();
  for (int i = 0; i < 100; ++i) urls.push_back({{"url", "https://example.com/p" + std::to_string(i) + "/"}, {"enabled", i % 2 == 0}});
  settings["allowedUrls"] = urls;
  std::uint64_t revision = 0;
  // Captures the revision by reference: once a save succeeds and the variable is updated, later
  // requests send the new number without further changes.
  const auto save = [&](const json& changed) { return json{{"settings", changed}, {"expectedRevision", revision}}; };

  const json saved = app.ask("save_local_route", save(settings));
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  revision = saved["ok"]["revision"];
  EXPECT_EQ(revision, 1U);
  EXPECT_EQ(saved["ok"]["settings"]["allowedUrls"][99], (json{{"url", "https://example.com/p99"}, {"enabled", false}}));
  EXPECT_EQ(saved["ok"]["endpoint"], "http://127.0.0.1:" + std::to_string(mixed + 1));

  const std::string stored = read_bytes(settings_file());
  json more = settings;
  more["allowedUrls"].push_back({{"url", "https://example.com/p100"}, {"enabled", true}});
  // Each case breaks one rule. 1023 is one below the allowed range, and port 80 is refused for an
  // http proxy although it is written out, with the message that asks for an explicit port.
  const struct {
    const char* name;
    json settings;
    std::string refusal;
  } refused[] = {
      {"101 URLs", more, "输入错误: 路由名单最多 100 条 HTTPS URL；请使用域名和普通路径，不含账号、查询参数、片段、编码路径或相对路径"},
      {"the mixed port", with(settings, "listenPort", mixed), "输入错误: 路由端口应为 1024–65535，且不能与代理端口相同"},
      {"below 1024", with(settings, "listenPort", 1023), "输入错误: 路由端口应为 1024–65535，且不能与代理端口相同"},
      {"the controller port", with(settings, "listenPort", controller), "输入错误: 路由端口不能占用控制端口"},
      {"a default port", with(settings, "outboundProxy", "http://127.0.0.1:80"),
       "输入错误: 仅支持带明确端口的本机 HTTP(S)/SOCKS5 代理；不能含账号、路径或指向路由自身"},
  };
  // The requests carry the current revision, so a refusal comes from the settings themselves. The
  // file is compared after each case, because a refused save must leave no partial change.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.refusal("save_local_route", save(c.settings)), c.refusal);
    EXPECT_EQ(read_bytes(settings_file()), stored);
  }
  const json socks = app.ask("save_local_route", save(with(settings, "outboundProxy", "socks5h://localhost:1080")));
  ASSERT_TRUE(socks.contains("ok")) << socks.dump();
  EXPECT_EQ(socks["ok"]["settings"]["outboundProxy"], "socks5h://localhost:1080");
  // Without this update the save on the damaged file would also be out of date, and its refusal
  // would have two possible causes.
  revision = socks["ok"]["revision"];

  // A stored file with a key it does not know is left as it is, and every call that reads it fails.
  std::string damaged = read_bytes(settings_file());
  // Position 1 is just behind the opening brace, so the text remains valid JSON and the unknown
  // key is the one thing wrong with it.
  damaged.insert(1, "\"extra\":1,");
  write_bytes(settings_file(), damaged);
  EXPECT_EQ(app.refusal("local_route_status"), "配置处理失败: 路由设置损坏，未自动重置");
  EXPECT_EQ(app.refusal("save_local_route", save(settings)), "配置处理失败: 路由设置损坏，未自动重置");
  EXPECT_EQ(read_bytes(settings_file()), damaged);
  EXPECT_EQ(app.stop().exit_code, 0);
  // Compared again after the exit, since quitting must not replace the damaged file with defaults
  // either.
  EXPECT_EQ(read_bytes(settings_file()), damaged);
}

TEST_F(LocalRouteHeadless, TheStartGivesBackAnAttachmentLeftInPlace) {
  // The file equals the lease's installed text exactly, so the start can put the whole original
  // back, including its "# default" comment.
  write_config(kInstalled);
  write_lease(kOriginal, kInstalled);
  {
    auto app = start();
    const json status = app.ask("local_route_status");
    EXPECT_EQ(status["ok"]["codex"]["hasBackup"], false) << status.dump();
    EXPECT_EQ(read_bytes(config()), kOriginal);
    // The lease is removed once it has been honoured, while the backup stays. No settings file
    // appears, so this restore does not store route settings.
    EXPECT_EQ(entry_names(route_folder()), std::set<std::string>{std::string(kBackupName)});
    EXPECT_EQ(app.stop().exit_code, 0);
  }
  // Edited since: only the attachment's two changes go.
  write_config("approval_policy = \"never\"\n" + kInstalled + "\n[tools]\nweb_search = true\n");
  write_lease(kOriginal, kInstalled);
  auto app = start();
  EXPECT_EQ(app.ask("legacy_route_status")["ok"], nullptr);
  EXPECT_EQ(read_bytes(config()), "approval_policy = \"never\"\n# mine\nmodel = \"gpt-5\"\nmodel_provider = \"openai\"\n\n"
                                  "[tools]\nweb_search = true\n");
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
  EXPECT_TRUE(std::filesystem::exists(route_folder() / kBackupName));
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(LocalRouteHeadless, AnAttachmentAnotherProgramChangedIsReportedAndNeverOverwritten) {
  // The provider is neither the original nor the installed one, and the table is gone. Nothing
  // here can be undone without overwriting someone else's choice.
  const std::string theirs = "# mine\nmodel = \"gpt-5\"\nmodel_provider = \"azure\"\n";
  write_config(theirs);
  write_lease(kOriginal, kInstalled);
  const std::string lease = read_bytes(lease_file());
  auto app = start();
  // This call answers null when no attachment is recorded; with the lease still present it gives a
  // full status.
  const json status = app.ask("legacy_route_status")["ok"];
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["codex"]["hasBackup"], true);
  EXPECT_EQ(status["codex"]["attached"], false);
  EXPECT_EQ(status["codex"]["provider"], "azure");
  EXPECT_EQ(status["codex"]["warning"], "配置已被其他程序修改；Brimvale 不会覆盖冲突字段。请查看备份后恢复。");
  EXPECT_EQ(status["codex"]["backupPath"], (route_folder() / kBackupName).string());
  // The status is fresh, so its revision matches and the refusal comes from the conflict in the
  // file.
  EXPECT_EQ(app.refusal("set_codex_route", restore_args(status)), "状态冲突: Codex 接入已被其他程序修改，未覆盖；原始备份仍保留");
  // Turning the route off meets the same conflict, so it fails with the same message and stores no
  // settings.
  EXPECT_EQ(app.refusal("set_local_route_enabled", {{"enabled", false}, {"expectedRevision", 0}, {"confirmed", true}}),
            "状态冲突: Codex 接入已被其他程序修改，未覆盖；原始备份仍保留");
  // Saving settings is refused for as long as the lease exists, even with unchanged values and the
  // right revision.
  EXPECT_EQ(app.refusal("save_local_route", {{"settings", status["settings"]}, {"expectedRevision", 0}}),
            "状态冲突: 请先恢复 Codex 接入并关闭路由，再修改端口或模式");
  EXPECT_EQ(read_bytes(config()), theirs);
  EXPECT_EQ(read_bytes(lease_file()), lease);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // The user puts the attachment back in place; the page's restore then needs the file it saw.
  write_config(kInstalled);
  // The earlier status carries the hash of the text with "azure", which no longer matches the
  // file, so the restore is refused although it would now be possible.
  EXPECT_EQ(app.refusal("set_codex_route", restore_args(status)), "状态冲突: Codex 配置已变化，请刷新后重试");
  const json fresh = app.ask("local_route_status")["ok"];
  EXPECT_EQ(fresh["codex"]["attached"], true);
  const json restored = app.ask("set_codex_route", restore_args(fresh));
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  EXPECT_EQ(restored["ok"]["codex"]["hasBackup"], false);
  // Restoring Codex does not count as a change of the route settings, so their revision stays at
  // 0.
  EXPECT_EQ(restored["ok"]["revision"], 0);
  EXPECT_EQ(read_bytes(config()), kOriginal);
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(LocalRouteHeadless, EveryPathTheLeaseNamesStaysConfined) {
  write_config(kInstalled);
  // The configuration matches the installed text, so a sound lease would be restored at the start.
  // The backup name that climbs out of the folder makes the whole record count as damaged.
  write_lease(kOriginal, kInstalled, "../x");
  {
    auto app = start();
    EXPECT_EQ(app.refusal("local_route_status"), "配置处理失败: Codex 恢复记录损坏，请保留备份并手动核对");
    EXPECT_EQ(app.stop().exit_code, 0);
  }
  // Neither the start nor the quit acted on the damaged lease.
  EXPECT_EQ(read_bytes(config()), kInstalled);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data" / "x"));

  const std::filesystem::path elsewhere = home_.path() / "elsewhere" / "config.toml";
  // Here the record is well formed but names a configuration in a different folder from the one
  // CODEX_HOME gives. The restore is refused, and not even the named folder is created.
  write_lease(kOriginal, kInstalled, kBackupName, elsewhere.string());
  auto app = start();
  const json status = app.ask("local_route_status")["ok"];
  EXPECT_EQ(status["codex"]["warning"], "配置已被其他程序修改；Brimvale 不会覆盖冲突字段。请查看备份后恢复。");
  EXPECT_EQ(app.refusal("set_codex_route", restore_args(status)), "状态冲突: Codex 配置目录已变化，未向不同目录恢复");
  EXPECT_EQ(read_bytes(config()), kInstalled);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.parent_path()));
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(LocalRouteHeadless, ARelativeCodexHomeIsRefusedByTheStatusAndTheRestore) {
  auto app = start({{"CODEX_HOME", "relative/codex"}});
  EXPECT_EQ(app.refusal("local_route_status"), "输入错误: CODEX_HOME 必须是绝对路径");
  // The revision is the right one for an absent configuration, so the relative path is what gets
  // the restore refused.
  EXPECT_EQ(app.refusal("set_codex_route",
                        {{"attach", false}, {"expectedConfigRevision", sha256_hex("false:")}, {"confirmed", true}}),
            "输入错误: CODEX_HOME 必须是绝对路径");
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(LocalRouteHeadless, LinksPipesAndOversizedFilesAreRefusedWithoutTouchingWhatIsBehindThem) {
  const std::string link_refusal = "状态冲突: 路由配置路径包含链接或重解析点，未进行写入";
  const std::filesystem::path outside = home_.path() / "outside";
  std::filesystem::create_directories(outside);
  write_bytes(outside / "config.toml", kInstalled);
  std::filesystem::create_directories(codex());
  // The application starts before any obstacle exists, so the running calls are the ones that meet
  // them. Each obstacle is removed before the next is made, which ties every refusal to a single
  // cause.
  auto app = start();
  const json off = {{"enabled", false}, {"expectedRevision", 0}, {"confirmed", true}};

  std::filesystem::create_symlink(outside / "config.toml", config());
  EXPECT_EQ(app.refusal("local_route_status"), link_refusal);
  // Removing a symbolic link deletes the link and leaves its target, which is compared at the end.
  std::filesystem::remove(config());

  // The route's own folder is a link into the outside folder.
  std::filesystem::create_directories(route_folder().parent_path());
  std::filesystem::create_directory_symlink(outside, route_folder());
  EXPECT_EQ(app.refusal("local_route_status"), link_refusal);
  EXPECT_EQ(app.refusal("set_local_route_enabled", off), link_refusal);
  // A settings file written through the link would show up here beside config.toml.
  EXPECT_EQ(entry_names(outside), std::set<std::string>{"config.toml"});
  std::filesystem::remove(route_folder());

  // Opening a pipe for reading normally blocks until a writer appears, so the file's type has to
  // be checked for this call to be answered at all.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  EXPECT_EQ(app.refusal("local_route_status"), "文件操作失败: 路由配置不是普通文件");
  std::filesystem::remove(config());

  // One "#", 2097150 letters and a newline make 2097152 bytes, exactly 2 MiB. As a single comment
  // line it is also valid TOML, so size is the only thing tested; one more byte below is refused.
  const std::string at_limit = "#" + std::string(2097152 - 2, 'a') + "\n";
  write_bytes(config(), at_limit);
  const json read = app.ask("local_route_status");
  ASSERT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
  EXPECT_EQ(read["ok"]["codex"]["configRevision"], sha256_hex("true:" + at_limit));
  write_bytes(config(), at_limit + "a");
  EXPECT_EQ(app.refusal("local_route_status"), "文件操作失败: 路由或 Codex 配置超过 2 MiB 限制");
  EXPECT_EQ(entry_names(codex()), std::set<std::string>{"config.toml"});
  EXPECT_EQ(read_bytes(outside / "config.toml"), kInstalled);
  EXPECT_EQ(app.stop().exit_code, 0);
}

TEST_F(LocalRouteHeadless, ACodexFolderReachedThroughALinkIsRefused) {
  const std::filesystem::path real = home_.path() / "real-codex";
  std::filesystem::create_directories(real);
  write_bytes(real / "config.toml", kInstalled);
  std::filesystem::create_directory_symlink(real, codex());
  // The lease names the path through the link and the text behind it matches, so the link alone
  // keeps the start and the quit from restoring. The lease stays, leaving the attachment on
  // record.
  write_lease(kOriginal, kInstalled);
  auto app = start();
  EXPECT_EQ(app.refusal("local_route_status"), "状态冲突: 路由配置路径包含链接或重解析点，未进行写入");
  EXPECT_EQ(app.stop().exit_code, 0);
  EXPECT_EQ(read_bytes(real / "config.toml"), kInstalled);
  EXPECT_TRUE(std::filesystem::exists(lease_file()));
}

TEST_F(LocalRouteHeadless, TheQuitGivesBackAnAttachmentFoundWhileRunning) {
  auto app = start();
  // The null answer shows that no attachment was known at the start, so the restore below has to
  // come from the quit looking again.
  EXPECT_EQ(app.ask("legacy_route_status")["ok"], nullptr);
  // Left by another copy of the application while this one ran.
  write_config(kInstalled);
  // With no original text recorded, the configuration is expected to read as empty afterwards.
  write_lease(std::nullopt, kInstalled);
  const ProgramRun ended = app.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(read_bytes(config()), "");
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
  EXPECT_TRUE(std::filesystem::exists(route_folder() / kBackupName));
  // Within the cleanup's budget: the cleanup says it completed.
  bool completed = false;
  // Read after the program has ended, because the entry is written during its shutdown.
  for (const auto& entry : read_app_log_file(app_data_folder(home_.path()) / "app-log-v1.json")) {
    completed = completed || entry.message == "lifecycle cleanup=completed";
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace brimvale::testing
