// The installation as a tool driving brimvale-headless sees it, with the fake core running: a
// verified package handed to its installer after the services stopped, the driver ending on its own
// with code 0; a package that cannot be started leaving the proxy stopped with the failure said; a
// temporary disk without room refusing before anything stops.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/settings_store.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/release_server.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "support/signing_key.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kUnshare = "/usr/bin/unshare";

// A disk of 64 MiB of the driver's own as its temporary folder, in a mount namespace: less than any
// installation's reserve.
const std::vector<std::string> kSmallTemporaryDisk = {
    std::string(kUnshare), "-rm", "/bin/sh", "-c", R"(mount -t tmpfs -o size=64m tmpfs "$TMPDIR" && exec "$@")", "sh"};

bool mount_namespace_available() {
  return run_program({.path = std::string(kUnshare), .argv = {std::string(kUnshare), "-rm", "/bin/true"}}).exit_code == 0;
}

// Whether the process `pid` has ended (a child of ours not reaped yet is a zombie).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}


// The driver on the fake core, against a release server whose v0.7.55 package is `package`, signed by
// the test's key; the installer's temporary folder and the fake installer's record in the scratch
// folder.
class HeadlessAppUpdateInstall : public ::testing::Test {
 protected:
  void start(const std::string& package, const std::vector<std::string>& wrapper = {}) {
    server_.offer_on_github(package, key_.signature(package), {{.body = package}});
    std::filesystem::create_directory(temporary());
    control_ = scripts_.write_file("control.json", json{{"journal", journal()}}.dump());
    const auto core = scripts_.write_script("bin/mihomo", fake_core::fake_core_launcher(control_.string()));
    (void)store_settings_on_free_ports(home_.path(), storage::default_app_settings());
    std::vector<std::string> options = server_.driver_options_trusting(key_.public_key_path());
    options.emplace_back(kStartUpdateCheckPastTheRun);
    app_.emplace(home_.path(), options,
                 Environment{{"MIHOMO_BIN", core.string()},
                             {"TMPDIR", temporary().string()},
                             {"BRIMVALE_FAKE_INSTALLER_RECORD", record().string()}},
                 wrapper);
  }

  int send(std::string_view command, const json& args = json::object()) {
    const int id = ++last_id_;
    app_->send(json{{"id", id}, {"command", command}, {"args", args}}.dump());
    return id;
  }
  json ask(std::string_view command, const json& args = json::object()) {
    const int id = send(command, args);
    const auto line = app_->wait_for_line(R"({"id":)" + std::to_string(id) + ",", 120s);
    EXPECT_TRUE(line) << command;
    return line ? json::parse(*line) : json::object();
  }
  json ok(std::string_view command, const json& args = json::object()) {
    const json reply = ask(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", json());
  }

  // The profile pasted and running in manual mode; then the package checked and downloaded.
  void run_core_and_download() {
    const json created = ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", test::kOneGroupSource}});
    (void)ok("activate_profile", {{"profileId", created["profile"]["id"]}});
    (void)ok("proxy_control_action", {{"request", {{"action", "start"}}}});
    ASSERT_TRUE(fake_core::wait_for_journal(journal(), "running", 1, 30000ms));
    controller_ = fake_core::wait_for_controller_port(journal());
    ASSERT_TRUE(core_answers());
    (void)ok("save_update_preferences", {{"source", "github"}, {"autoCheck", false}, {"autoDownload", false}});
    ASSERT_EQ(ok("check_app_update")["phase"], "available");
    ASSERT_EQ(ok("download_app_update", {{"versionTag", "v0.7.55"}})["phase"], "ready");
  }

  // Whether the core's controller still takes connections.
  [[nodiscard]] bool core_answers() const {
    const int socket = fake_core::connect_loopback(controller_);
    if (socket < 0) return false;
    ::close(socket);
    return true;
  }
  [[nodiscard]] std::filesystem::path data() const { return app_data_folder(home_.path()); }
  [[nodiscard]] std::filesystem::path temporary() const { return scripts_ / "tmp"; }
  [[nodiscard]] std::filesystem::path record() const { return scripts_ / "installer-record.txt"; }
  [[nodiscard]] std::string journal() const { return (scripts_ / "journal.jsonl").string(); }
  [[nodiscard]] std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : read_app_log_file(data() / "app-log-v1.json")) messages.push_back(entry.message);
    return messages;
  }
  [[nodiscard]] json state_file() const { return json::parse(test::read_bytes(data() / "state.json")); }

  ReleaseServer server_;
  SigningKey key_;
  ScriptFolder scripts_;
  test::ScratchFolder home_;
  std::filesystem::path control_;
  std::optional<HeadlessChild> app_;
  int last_id_ = 0;
  int controller_ = 0;
};

TEST_F(HeadlessAppUpdateInstall, TheInstallerRunsOnceTheServicesStoppedAndTheDriverEndsWithCodeZero) {
  start(test::read_bytes(build_path("fake-installer")));
  run_core_and_download();
  const pid_t driver = app_->pid();
  const int install = send("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}});

  // The driver ends by itself: its input stays open, so no quit and no shutdown ended it.
  ASSERT_TRUE(fake_core::eventually([&] { return ended(driver); }, 120s));
  const ProgramRun run = app_->stop();
  app_.reset();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find(R"({"id":)" + std::to_string(install) + ","), std::string::npos) << run.out;

  EXPECT_EQ(test::read_bytes(data() / "app-update-receipt-v2.json"),
            R"({"schema":2,"target":"0.7.55","stage":"replacing"})");
  const auto messages = log_messages();
  std::vector<std::string> stages;
  for (const auto& message : messages)
    if (message.starts_with("软件更新 v0.7.55")) stages.push_back(message);
  EXPECT_EQ(stages, (std::vector<std::string>{"软件更新 v0.7.55：安装预检", "软件更新 v0.7.55：停止旧进程",
                                              "软件更新 v0.7.55：准备服务", "软件更新 v0.7.55：替换应用"}));
  EXPECT_FALSE(std::ranges::any_of(messages, [](const std::string& m) { return m.starts_with("lifecycle cleanup"); }));
  EXPECT_EQ(state_file()["cleanShutdown"], true);
  EXPECT_FALSE(core_answers());

  ASSERT_TRUE(fake_core::eventually([&] { return std::filesystem::exists(record()); }, 30s));
  const auto folders = std::vector(std::filesystem::directory_iterator(temporary()), {});
  ASSERT_EQ(folders.size(), 1U);
  const std::filesystem::path installer = folders[0].path() / "Brimvale_0.7.55_x64-setup.exe";
  EXPECT_EQ(test::read_bytes(record()),
            "arg=" + installer.string() + "\narg=--install-mode=passive\narg=--update-of=" +
                std::filesystem::canonical(build_path("brimvale-headless")).string() +
                "\narg=--wait-pid=" + std::to_string(driver) + "\nfolder=" + folders[0].path().string() +
                "\nfolder_mode=700\nfile_mode=700\nown_session=yes\n"
                "fd=0 /dev/null\nfd=1 /dev/null\nfd=2 /dev/null\nfd=3 " +
                (folders[0].path() / ".installer-lock").string() + "\n");
}

TEST_F(HeadlessAppUpdateInstall, AnInstallerThatCannotStartLeavesTheProxyStoppedAndSaysSo) {
  start("signed and intact, but no program");
  run_core_and_download();
  const std::size_t invocations = fake_core::count_journal(journal(), "invocation");
  const json failed = ask("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}});
  constexpr std::string_view kError =
      "应用更新失败: 安装启动失败：Exec format error (os error 8)。升级状态恢复步骤已完成；代理保持停止，请重新打开应用后核对状态。";
  EXPECT_EQ(failed["err"]["message"], kError) << failed.dump();

  const json status = ok("app_update_status");
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["stage"], "replacing");
  EXPECT_EQ(status["retryInstall"], false);
  EXPECT_EQ(status["error"], kError);
  // The core stopped and nothing started it again; the package is gone, so no second try from it.
  EXPECT_FALSE(core_answers());
  EXPECT_EQ(fake_core::count_journal(journal(), "invocation"), invocations);
  EXPECT_EQ(ask("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}})["err"]["message"],
            "应用更新失败: 请先下载并验证当前选定的新版本");
  EXPECT_EQ(app_->stop().exit_code, 0);
  app_.reset();

  const auto messages = log_messages();
  EXPECT_NE(std::ranges::find(messages, "软件更新 v0.7.55 失败 [replacing，可重试安装=false]：" + std::string(kError)),
            messages.end());
  const json receipt = json::parse(test::read_bytes(data() / "app-update-receipt-v2.json"));
  EXPECT_EQ(receipt["stage"], "failed");
  EXPECT_EQ(receipt["failure"]["stage"], "replacing");
  EXPECT_EQ(receipt["failure"]["disruptionStarted"], true);
  EXPECT_TRUE(std::filesystem::is_empty(temporary()));
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(HeadlessAppUpdateInstall, ATemporaryDiskWithoutRoomKeepsThePackageAndEverythingRunning) {
  if (!mount_namespace_available()) GTEST_SKIP() << "this system refuses a mount namespace (unshare -rm failed)";
  start("signed and intact", kSmallTemporaryDisk);
  run_core_and_download();
  constexpr std::string_view kNoRoom = "应用更新失败: 安装预留空间不足；请清理磁盘后重试，尚未停止代理";
  EXPECT_EQ(ask("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}})["err"]["message"], kNoRoom);
  const json status = ok("app_update_status");
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["stage"], "preflight");
  EXPECT_EQ(status["retryInstall"], true);
  EXPECT_TRUE(core_answers());
  // The package is kept: trying again needs no new download, and meets the same disk.
  EXPECT_EQ(ask("install_app_update", {{"versionTag", "v0.7.55"}, {"confirmed", true}})["err"]["message"], kNoRoom);
  EXPECT_EQ(server_.requests_for(kGithubPackagePath).size(), 1U);
  EXPECT_TRUE(core_answers());
  EXPECT_EQ(app_->stop().exit_code, 0);
  app_.reset();

  const auto messages = log_messages();
  EXPECT_EQ(std::ranges::count(messages, "软件更新 v0.7.55 失败 [preflight，可重试安装=true]：" + std::string(kNoRoom)), 2);
  const json receipt = json::parse(test::read_bytes(data() / "app-update-receipt-v2.json"));
  EXPECT_EQ(receipt["failure"]["stage"], "preflight");
  EXPECT_EQ(receipt["failure"]["disruptionStarted"], false);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

}  // namespace
}  // namespace brimvale::testing
