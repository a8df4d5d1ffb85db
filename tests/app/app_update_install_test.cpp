// The install task on a whole application with the fake core running, from packages put in the
// update state as a download leaves them: the checks that leave everything running and what they
// keep, the stops in their order with the first failure ending them, and the hand-off to an installer
// that records what it was given.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "core/runtime.h"
#include "records/update.h"
#include "storage/settings_store.h"
#include "support/fake_core_app.h"
#include "support/installed_app_log.h"
#include "support/release_server.h"
#include "update/app_update.h"
#include "util/lifecycle_word.h"

namespace brimvale::app {
namespace {

using nlohmann::json;

// The largest 64-bit value, so no space requirement can exceed it.
constexpr std::uint64_t kRoomy = std::numeric_limits<std::uint64_t>::max();

// Takes the hand-off as given; the process end it is followed by only counted.
class RecordingLauncher final : public platform::InstallerLauncher {
 public:
  // Starts nothing and writes nothing: the folder, path and pid it returns are made up. The name,
  // bytes and arguments are copied out of the hand-off, because the tests look at them after the
  // call has ended.
  Result<platform::StartedInstaller> launch(const platform::InstallerHandOff& hand_off) override {
    // An exception, not an error Result, so that the install task meets a fault it was not handed
    // as a value. Thrown before anything is recorded, it leaves launches unchanged.
    if (throws) throw std::bad_alloc();
    file_name = hand_off.file_name;
    package.assign(hand_off.package.begin(), hand_off.package.end());
    arguments = hand_off.arguments;
    ++launches;
    return platform::StartedInstaller{.folder = "/tmp/x", .path = "/tmp/x/" + hand_off.file_name, .pid = 1};
  }
  std::string file_name;
  std::string package;
  std::vector<std::string> arguments;
  int launches = 0;
  bool throws = false;
};

// What a test can set and count outside the application. The disks and the restore failure may be
// changed between two installations; restore_failure empty means that the restore succeeds.
struct Host {
  std::vector<platform::MountedDisk> disks = {{"/", kRoomy}};
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  int ends = 0;
  std::optional<AppError> restore_failure;
  int restores = 0;
};

// The callbacks hold host by reference: it must outlive the application, and a changed disk list
// counts from the next call. The launcher is handed over as a shared pointer, so a test must
// change the object's fields; putting another launcher into host afterwards would not reach the
// application.
ApplicationOptions options_for(Host& host) {
  ApplicationOptions options;
  options.update_install = {
      .launcher = host.launcher,
      .mounted_disks = [&host]() -> Result<std::vector<platform::MountedDisk>> { return host.disks; },
      .end_process = [&host] { ++host.ends; },
  };
  options.hooks.restore_system_proxy = [&host]() -> Result<void> {
    // Counted before the failure is considered, so a failed restore counts too.
    ++host.restores;
    if (host.restore_failure) return fail(*host.restore_failure);
    return {};
  };
  return options;
}

// Each test starts with the proxy running, places a package directly into the update state with
// make_ready and calls the real install command. The results are then read from the status, the
// log, the receipt on disk and the counters in host_.
class InstallTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The disk check weighs the running program's file.
    const auto program = app().platform().executable.running_executable();
    ASSERT_TRUE(program);
    std::filesystem::create_directories(program->parent_path());
    test::write_bytes(*program, "the program");
    start_proxy();
  }

  Application& app() { return core_.app(); }

  // A failed command is recorded without ending the test and yields a null json, so a caller that
  // indexes the reply cannot go on with a usable value.
  json ok(std::string_view command, const json& args = json::object()) {
    auto reply = core_.test_app().call(command, args.dump());
    EXPECT_TRUE(reply) << command << ": " << reply.error().dump();
    return reply ? json(*reply) : json();
  }
  void start_proxy() {
    const json created = ok("create_inline_profile", {{"displayName", "Pasted"}, {"source", test::kOneGroupSource}});
    (void)ok("activate_profile", {{"profileId", created["profile"]["id"]}});
    (void)ok("proxy_control_action", {{"request", {{"action", "start"}}}});
    // A fatal failure here returns only from this helper, but GoogleTest then skips the test body,
    // because the helper was called from SetUp.
    ASSERT_TRUE(core_running());
  }
  bool core_running() {
    return core::build_runtime_status(app().core_runtime(), app().core_services()).phase == CoreRunState::Running;
  }

  // The state a verified download of `version` leaves behind.
  void make_ready(std::string_view version) {
    // The lock is held until the function returns, so status and package change together. It must
    // be released before the test calls status() or package_held(), which take the same lock.
    auto state = update::lock_app_update_state(app().app_update());
    ASSERT_TRUE(state);
    update::UpdateCandidate candidate = testing::accepted_candidate(package_, version);
    (*state)->status.phase = "ready";
    (*state)->status.stage = "verified";
    (*state)->status.info = UpdateInfo{.current_version = "0.7.54",
                                       .latest_version = "v" + std::string(version),
                                       .available = true,
                                       .ahead = false,
                                       .notes = "",
                                       .published_at = std::nullopt,
                                       .release_url = "",
                                       .source = UpdateSource::Github,
                                       .channels = {}};
    (*state)->verified_package =
        update::VerifiedPackage{.candidate = std::move(candidate), .bytes = {package_.begin(), package_.end()}};
  }

  // An empty string stands for success and anything else is the error message, so one comparison
  // covers both outcomes. The confirmation is always given.
  std::string install(std::string_view tag) {
    auto reply = core_.test_app().call("install_app_update", json{{"versionTag", tag}, {"confirmed", true}}.dump());
    return reply ? "" : reply.error()["message"].get<std::string>();
  }

  // Returns a copy made under the lock. If the lock cannot be had, the result is a default status,
  // which does not match the phases expected below.
  AppUpdateStatus status() {
    auto state = update::lock_app_update_state(app().app_update());
    return state ? (*state)->status : AppUpdateStatus{};
  }
  bool package_held() {
    auto state = update::lock_app_update_state(app().app_update());
    return state && (*state)->verified_package.has_value();
  }
  json receipt() { return json::parse(test::read_bytes(core_.data_folder() / "app-update-receipt-v2.json")); }
  // Loads the state from disk instead of asking the application, so it shows what the next start
  // would find. An unreadable state counts as not clean.
  bool clean_shutdown() {
    platform::LinuxFileSystem fs;
    auto state = storage::load_persistent_state(fs, core_.data_folder());
    return state && state->clean_shutdown;
  }
  std::vector<std::string> update_lines() {
    std::vector<std::string> lines;
    // The log lists its newest entry first, and inserting at the front turns that round: failure,
    // preflight becomes preflight, failure. Hence back() is the latest update line in the tests.
    for (const auto& entry : log_.lines())
      if (entry.message.starts_with("软件更新")) lines.insert(lines.begin(), entry.message);
    return lines;
  }

  const std::string package_ = "the installer's bytes";
  test::InstalledAppLog log_;
  // Declared before core_, whose options refer to it: members are built in this order and
  // destroyed in reverse, so the callbacks do not outlive host_.
  Host host_;
  test::FakeCoreApp core_{{.application = options_for(host_)}};
};

TEST_F(InstallTask, APackageNotNewerThanThisBuildIsDroppedAtThePreflightWithEverythingRunning) {
  // The same version as the running build. make_ready still marks the update as available, so the
  // refusal comes from the preflight's own comparison and not from that flag.
  make_ready("0.7.54");
  constexpr std::string_view kNotNewer = "应用更新失败: 此安装包不是更新版本，请重新检查更新；未执行安装";
  EXPECT_EQ(install("v0.7.54"), kNotNewer);
  const AppUpdateStatus after = status();
  EXPECT_EQ(after.phase, "failed");
  EXPECT_EQ(after.stage, "preflight");
  EXPECT_FALSE(after.retry_install);
  EXPECT_EQ(after.error, kNotNewer);
  // Trying again could not make this package newer, so it is dropped and no retry is offered,
  // unlike with the full disk in the next test.
  EXPECT_FALSE(package_held());
  EXPECT_TRUE(core_running());
  EXPECT_EQ(host_.restores, 0);
  EXPECT_FALSE(app().stability().stop_requested());
  EXPECT_EQ(update_lines(), (std::vector<std::string>{"软件更新 v0.7.54：安装预检",
                                                      "软件更新 v0.7.54 失败 [preflight，可重试安装=false]：" +
                                                          std::string(kNotNewer)}));
  // disruptionStarted is false because the refusal came before the first stop; the restore count
  // of 0 and the running core agree with it.
  EXPECT_EQ(receipt()["failure"], (json{{"stage", "preflight"}, {"reason", kNotNewer}, {"disruptionStarted", false}}));
  EXPECT_EQ(host_.launcher->launches, 0);
}

TEST_F(InstallTask, AFullDiskKeepsThePackageForARetryThatThenStopsEverythingAndHandsItOver) {
  make_ready("0.7.55");
  // No free byte on the only disk, so the check fails whatever amount it asks for.
  host_.disks = {{"/", 0}};
  constexpr std::string_view kNoRoom = "应用更新失败: 安装预留空间不足；请清理磁盘后重试，尚未停止代理";
  EXPECT_EQ(install("v0.7.55"), kNoRoom);
  EXPECT_EQ(status().phase, "failed");
  EXPECT_TRUE(status().retry_install);
  EXPECT_TRUE(package_held());
  EXPECT_TRUE(core_running());
  EXPECT_EQ(host_.restores, 0);
  EXPECT_EQ(update_lines().back(), "软件更新 v0.7.55 失败 [preflight，可重试安装=true]：" + std::string(kNoRoom));

  // Room again: the retry needs no new download.
  host_.disks = {{"/", kRoomy}};
  EXPECT_EQ(install("v0.7.55"), "");
  EXPECT_EQ(host_.launcher->launches, 1);
  EXPECT_EQ(host_.ends, 1);
  EXPECT_EQ(host_.launcher->package, package_);
  EXPECT_EQ(host_.launcher->file_name, "Brimvale_0.7.55_x64-setup.exe");
  // The middle argument is covered by the count alone; the first and last are compared in full.
  // The pid is the test's own, because the application runs inside this process.
  ASSERT_EQ(host_.launcher->arguments.size(), 3U);
  EXPECT_EQ(host_.launcher->arguments[0], "--install-mode=passive");
  EXPECT_EQ(host_.launcher->arguments[2], "--wait-pid=" + std::to_string(::getpid()));
  EXPECT_FALSE(package_held());
  EXPECT_FALSE(core_running());
  // One restore over both attempts: the first ended at the preflight and made none.
  EXPECT_EQ(host_.restores, 1);
  EXPECT_TRUE(app().stability().stop_requested());
  EXPECT_TRUE(clean_shutdown());
  // The whole object is compared, so the failure recorded by the first attempt must be gone from
  // the receipt.
  EXPECT_EQ(receipt(), (json{{"schema", 2}, {"target", "0.7.55"}, {"stage", "restarting"}}));
  const auto lines = update_lines();
  // Only the last five lines belong to the retry; the first attempt left its preflight and failure
  // lines before them.
  EXPECT_EQ(std::vector(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"软件更新 v0.7.55：安装预检", "软件更新 v0.7.55：停止旧进程",
                                      "软件更新 v0.7.55：准备服务", "软件更新 v0.7.55：替换应用",
                                      "软件更新 v0.7.55：等待重启"}));
  // The process end did not come here, so the status says the application was replaced.
  EXPECT_EQ(status().phase, "failed");
  EXPECT_EQ(status().error, "应用已替换，请重新打开 Brimvale 核对版本");
  // Nothing restarts the core behind the installation, and the lifecycle is given back.
  EXPECT_TRUE(lifecycle::is_open(lifecycle::lifecycle_state_word().load()));
}

TEST_F(InstallTask, AFailedSystemProxyRestoreEndsTheStopsWithTheCoreStillRunning) {
  make_ready("0.7.55");
  // The expected message carries a prefix of its own for system network settings, not the update
  // prefix, so the error passes through the task unchanged.
  host_.restore_failure = AppError::platform("无法写入代理设置");
  EXPECT_EQ(install("v0.7.55"), "系统网络设置失败: 无法写入代理设置");
  const AppUpdateStatus after = status();
  EXPECT_EQ(after.phase, "failed");
  EXPECT_EQ(after.stage, "stopping");
  EXPECT_FALSE(after.retry_install);
  // Once the stops have begun, the package is not kept for a retry, although the core itself was
  // not reached.
  EXPECT_FALSE(package_held());
  // The Codex route went and the stability loop was told to stop before the restore; the core was next.
  EXPECT_TRUE(app().stability().stop_requested());
  EXPECT_TRUE(core_running());
  EXPECT_EQ(update_lines().back(), "软件更新 v0.7.55 失败 [stopping，可重试安装=false]：系统网络设置失败: 无法写入代理设置");
  // True even though the core still runs: the stops count as begun before the first of them fails.
  EXPECT_EQ(receipt()["failure"]["disruptionStarted"], true);
  EXPECT_EQ(host_.launcher->launches, 0);
}

TEST_F(InstallTask, AFaultInsideAStepIsRecordedAsAnInterruptedInstallation) {
  make_ready("0.7.55");
  // Works after the application was built because host_ and the application share this one
  // launcher object.
  host_.launcher->throws = true;
  constexpr std::string_view kInterrupted = "应用更新失败: 安装任务意外中断；请核对日志与保留的备份";
  EXPECT_EQ(install("v0.7.55"), kInterrupted);
  const AppUpdateStatus after = status();
  EXPECT_EQ(after.phase, "failed");
  // The launcher is called during the replacing step, so the fault is recorded under that stage,
  // in the status, the log line and the receipt.
  EXPECT_EQ(after.stage, "replacing");
  EXPECT_FALSE(after.retry_install);
  EXPECT_EQ(update_lines().back(), "软件更新 v0.7.55 失败 [replacing，可重试安装=false]：" + std::string(kInterrupted));
  EXPECT_EQ(receipt()["failure"]["stage"], "replacing");
  // The process may end only after an installer has taken over; here none did, so the application
  // must stay to report the failure.
  EXPECT_EQ(host_.ends, 0);
}

}  // namespace
}  // namespace brimvale::app

