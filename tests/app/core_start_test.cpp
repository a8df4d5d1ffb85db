// Starting the active profile on a whole application with the fake core: what the command answers,
// what it records and logs, a start that is not accepted, and the watcher of an acceptance.

#include "app/core_start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/crashed_core.h"
#include "app/session_resume.h"
#include "app/session_resume_pass.h"
#include "core/runtime.h"
#include "platform/internet_settings.h"
#include "platform/linux_file_system.h"
#include "platform/tcp_probe.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/script_folder.h"
#include "support/test_application.h"
#include "util/task_runtime.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kGroupedSource = "proxies:\n  - {name: own, type: socks5, server: 127.0.0.1, port: 1}\n"
                                            "proxy-groups:\n  - {name: Proxy, type: select, proxies: [own]}\n"
                                            "rules:\n  - MATCH,Proxy\n";

class CoreStart : public ::testing::Test {
 protected:
  explicit CoreStart(ApplicationOptions options = {}) {
    set_control(nlohmann::json::object());
    fixture_.emplace(std::move(options));
    const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
    fixture_->host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
  }

  void set_control(nlohmann::json control) const {
    control["journal"] = (scripts_ / "journal.jsonl").string();
    (void)scripts_.write_file("control.json", control.dump());
  }

  // A pasted profile whose only revision is active, and settings on free ports in `mode`.
  void prepare(NetworkMode mode = NetworkMode::Manual, std::string_view source = kSource) {
    const auto dir = fixture_->data_folder();
    const storage::ProfileStore store(fs_);
    const auto record = store.create_profile_record(dir, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    ASSERT_TRUE(record) << record.error().text;
    const auto revision = store.create_config_revision(dir, record->id, std::string(source), std::string(source),
                                                       std::nullopt, ValidationReport{}, OpenAiPolicy{});
    ASSERT_TRUE(revision) << revision.error().text;
    ASSERT_TRUE(store.activate_config_revision(dir, record->id, revision->id, true, std::nullopt,
                                               storage::persistent_state_writer(fs_)));
    AppSettings settings = fixture_->app().load_settings(dir).value();
    settings.network_mode = mode;
    settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    ASSERT_TRUE(storage::store_app_settings(fs_, dir, settings));
    settings_ = settings;
  }

  [[nodiscard]] PersistentAppState stored_state() {
    return storage::load_persistent_state(fs_, fixture_->data_folder()).value();
  }

  [[nodiscard]] bool logged(std::string_view message) {
    for (const AppLogEntryView& line : log_.lines()) {
      if (line.message == message) return true;
    }
    return false;
  }

  [[nodiscard]] std::size_t invocations() const {
    std::size_t count = 0;
    for (const auto& entry : fake_core::read_journal((scripts_ / "journal.jsonl").string())) {
      count += entry["kind"] == "invocation";
    }
    return count;
  }

  test::InstalledAppLog log_;
  brimvale::testing::ScriptFolder scripts_;
  platform::LinuxFileSystem fs_;
  std::optional<test::TestApplication> fixture_;
  AppSettings settings_;
};

TEST_F(CoreStart, AcceptedStartRunsTheCoreRecordsTheIntentAndASecondStartIsRefused) {
  prepare();
  const CommandReply started = fixture_->call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ((*started)["state"], "running");
  ASSERT_TRUE((*started)["pid"].is_number());
  EXPECT_TRUE(stored_state().desired_running);
  EXPECT_FALSE(stored_state().clean_shutdown);
  EXPECT_TRUE(logged(fmt::format("准备启动：模式=Manual；本地端口={}；控制端口={}", settings_.mixed_port,
                                 settings_.controller_port)));
  EXPECT_TRUE(logged("核心启动验收通过；不代表 Codex 模型请求已验证"));

  ASSERT_TRUE(fixture_->await_connection_verdict());
  const CommandReply again = fixture_->call("start_active_profile");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["code"], "STATE_CONFLICT");
  EXPECT_NE(again.error()["message"].get<std::string>().find("Mihomo 已经在运行"), std::string::npos);
  EXPECT_EQ(fixture_->call("runtime_status").value()["pid"], (*started)["pid"]);
  // The refusal is the issue of a new feedback operation.
  const IpcValue feedback = fixture_->call("connection_feedback").value();
  EXPECT_EQ(feedback["phase"], "failed");
  EXPECT_EQ(feedback["issue"]["title"], "当前操作暂未完成") << feedback.dump();
  EXPECT_TRUE(fixture_->call("stop_mihomo"));
}

// A core that never ran did not crash: the overview must not say so above the port-in-use panel.
TEST_F(CoreStart, ATakenMixedPortLeavesTheCoreStoppedAndTheProxyNotReportedAsCrashed) {
  prepare();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.mixed_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const CommandReply started = fixture_->call("start_active_profile");
  const IpcValue runtime = fixture_->call("runtime_status").value();
  const IpcValue control = fixture_->call("proxy_control_status").value();
  ::close(holder);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error()["userMessage"]["title"], "代理端口正在被使用") << started.error().dump();
  EXPECT_EQ(runtime["phase"], "stopped") << runtime.dump();
  EXPECT_EQ(control.dump().find("代理异常退出"), std::string::npos) << control.dump();
}

// The settings page may save while the core runs, but not the network mode or a port the core uses.
TEST_F(CoreStart, SettingsRefuseANetworkChangeOnlyWhileTheCoreRuns) {
  prepare();
  ASSERT_TRUE(fixture_->call("start_active_profile"));
  ASSERT_TRUE(fixture_->await_connection_verdict());
  const IpcValue view = fixture_->call("get_settings").value();
  const auto args = [&view](std::uint16_t controller_port) {
    IpcValue changed = view;
    changed["controllerPort"] = controller_port;
    return IpcValue{{"settings", changed}}.dump();
  };
  EXPECT_TRUE(fixture_->call("update_settings", args(settings_.controller_port))) << "unchanged ports are stored";

  const auto settings_file = fixture_->data_folder() / "settings.json";
  const std::string before = fake_core::read_file(settings_file.string());
  const auto moved = static_cast<std::uint16_t>(settings_.controller_port + 1);
  const CommandReply refused = fixture_->call("update_settings", args(moved));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "STATE_CONFLICT");
  EXPECT_EQ(refused.error()["message"], "状态冲突: 请先停止 Mihomo 再修改网络模式或运行端口");
  EXPECT_EQ(fake_core::read_file(settings_file.string()), before);

  ASSERT_TRUE(fixture_->call("stop_mihomo"));
  const CommandReply stored = fixture_->call("update_settings", args(moved));
  ASSERT_TRUE(stored) << stored.error().dump();
  EXPECT_EQ((*stored)["controllerPort"], moved);
}

// A resumption's start can still be waiting for the operation gate when the user takes control and
// the pass undoes what it finds; once it gets the gate it must start nothing.
TEST_F(CoreStart, AStartOfASupersededResumptionStartsNothingWhileACurrentOneRuns) {
  prepare();
  SessionResumeManager& manager = fixture_->app().session_resume();
  const auto superseded = manager.begin_resume_round(ResumePhase::Restoring, "正在恢复上次的代理设置。");
  ASSERT_TRUE(superseded.has_value());
  (void)manager.take_manual_control();
  const std::string state_before = fake_core::read_file((fixture_->data_folder() / "state.json").string());

  auto refused = fixture_->runtime().block_on(
      start_core_with_acceptance(fixture_->app(), settings_, std::nullopt, *superseded));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message, "状态冲突: 当前运行状态由手动操作控制。");
  EXPECT_EQ(invocations(), 0U);
  EXPECT_EQ(fake_core::read_file((fixture_->data_folder() / "state.json").string()), state_before);

  const auto current = manager.begin_resume_round(ResumePhase::Restoring, "正在恢复上次的代理设置。");
  ASSERT_TRUE(current.has_value());
  auto started =
      fixture_->runtime().block_on(start_core_with_acceptance(fixture_->app(), settings_, std::nullopt, *current));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(*started) << started->error().message;
  EXPECT_EQ(fixture_->call("runtime_status").value()["state"], "running");
  ASSERT_TRUE(fixture_->await_connection_verdict());
  EXPECT_TRUE(fixture_->call("stop_mihomo"));
}

// A user who starts the core while a resumption waits for its first attempt takes over: the pass ends
// in its wait, before it prepares anything, and the user's start is the only one.
TEST_F(CoreStart, AManualStartDuringTheFirstResumptionWaitEndsThePassAndStartsOnce) {
  prepare();
  Application& app = fixture_->app();
  SessionResumeManager& manager = app.session_resume();
  const auto generation = manager.begin_resume_round(ResumePhase::Pending, std::string(kResumePendingText));
  ASSERT_TRUE(generation.has_value());
  ResumeSteps steps = resume_steps(app);
  // Shared with the pass, which may outlive a failed test until the runtime ends.
  const auto waiting = std::make_shared<std::atomic<bool>>(false);
  const auto prepared = std::make_shared<std::atomic<bool>>(false);
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  steps.wait = [waiting, wait = steps.wait](std::chrono::steady_clock::duration delay) {
    *waiting = true;
    return wait(delay);
  };
  steps.prepare = [prepared, prepare = steps.prepare](const CapturedResume& captured) {
    *prepared = true;
    return prepare(captured);
  };
  // A first wait far longer than any test, so the start surely falls into it.
  ResumeTiming timing;
  timing.delays[0] = 1h;
  auto pass = [](SessionResumeManager& m, ResumeStatusOutlets outlets, ResumeTiming t, ResumeSteps s,
                 CapturedResume c, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
    co_await run_session_resume(m, std::move(outlets), t, std::move(s), std::move(c));
    *done = true;
  };
  const PersistentAppState state = stored_state();
  (void)fixture_->runtime().spawn(pass(manager, app.resume_outlets(), timing, std::move(steps),
                                       CapturedResume{settings_, state.active_profile_id, state.active_revision_id,
                                                      *generation},
                                       ended));
  ASSERT_TRUE(fake_core::eventually([&] { return waiting->load(); }));

  const CommandReply started = fixture_->call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  ASSERT_TRUE(fake_core::eventually([&] { return ended->load(); }, 30s)) << "the pass still waits";
  EXPECT_FALSE(prepared->load());
  EXPECT_EQ(manager.snapshot(), (SessionResumeStatus{false, ResumePhase::Idle, std::string(kManualControlText)}));
  const IpcValue status = fixture_->call("runtime_status").value();
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["pid"], (*started)["pid"]);
  std::size_t runs = 0;
  for (const auto& entry : fake_core::read_journal((scripts_ / "journal.jsonl").string())) {
    runs += entry["kind"] == "invocation" && entry["argv"].size() > 1 && entry["argv"][1] != "-t" && entry["argv"][1] != "-v";
  }
  EXPECT_EQ(runs, 1U);
  ASSERT_TRUE(fixture_->await_connection_verdict());
  EXPECT_TRUE(fixture_->call("stop_mihomo"));
}

// The controller answers before the core has applied its configuration (here 2 s later): the start is
// accepted, and the system proxy pointed at the mixed port, only once that port accepts connections,
// and then the node list holds the profile's groups.
TEST_F(CoreStart, AStartIsAcceptedOnlyOnceTheCoreListensOnItsMixedPort) {
  set_control({{"applyDelayMs", 2000}});
  for (const NetworkMode mode : {NetworkMode::SystemProxy, NetworkMode::Manual}) {
    SCOPED_TRACE(network_mode_log_word(mode));
    prepare(mode, kGroupedSource);
    const std::string address = fmt::format("127.0.0.1:{}", settings_.mixed_port);
    std::atomic<bool> done = false;
    std::atomic<bool> pointed_at_a_closed_port = false;
    std::thread watcher([&] {
      while (!done.load()) {
        const auto live = fixture_->app().internet_settings().read();
        if (live && live->proxy_enable == 1U && live->proxy_server == address &&
            !platform::loopback_port_accepts(settings_.mixed_port, 1000ms)) {
          pointed_at_a_closed_port = true;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    const CommandReply started = fixture_->call("start_active_profile");
    const bool accepting = platform::loopback_port_accepts(settings_.mixed_port, 1000ms);
    const CommandReply listed = fixture_->call("get_proxies");
    done = true;
    watcher.join();
    ASSERT_TRUE(started) << started.error().dump();
    EXPECT_EQ((*started)["state"], "running");
    EXPECT_TRUE(accepting) << "the start answered before its mixed port listened";
    EXPECT_FALSE(pointed_at_a_closed_port.load());
    ASSERT_TRUE(listed) << listed.error().dump();
    EXPECT_TRUE((*listed)["proxies"].contains("Proxy")) << listed->dump();
    ASSERT_TRUE(fixture_->await_connection_verdict());
    EXPECT_TRUE(fixture_->call("stop_mihomo"));
  }
}

// The acceptance waits a shortened limit for the controller's version answer.
class CoreStartWithShortAcceptance : public CoreStart {
 protected:
  CoreStartWithShortAcceptance() : CoreStart(ApplicationOptions{.start_timing = {.controller_limit = 1500ms}}) {}

  void expect_refused_start();
};

// The limit covers the controller's answer and the listeners after it: a core whose controller answers
// late, or whose first apply comes late, fails the same way.
TEST_F(CoreStartWithShortAcceptance, ACoreNotReadyWithinTheLimitFailsTheStartAndStopsItsCore) {
  for (const nlohmann::json& control :
       {nlohmann::json{{"routes", nlohmann::json::array({{{"path", "/version"}, {"delayMs", 20000}}})}},
        nlohmann::json{{"applyDelayMs", 20000}}}) {
    SCOPED_TRACE(control.dump());
    set_control(control);
    expect_refused_start();
  }
}

void CoreStartWithShortAcceptance::expect_refused_start() {
  prepare();
  const CommandReply refused = fixture_->call("start_active_profile");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "CORE_ERROR");
  EXPECT_EQ(refused.error()["stage"], "runtime");
  EXPECT_EQ(refused.error()["message"], "Mihomo 运行失败: Mihomo API 启动超时");
  EXPECT_EQ(refused.error()["userMessage"]["title"], "代理服务尚未就绪");

  // The core this start made is gone again, and nothing claims it should run.
  const IpcValue status = fixture_->call("runtime_status").value();
  EXPECT_EQ(status["state"], "stopped") << status.dump();
  EXPECT_TRUE(status["pid"].is_null());
  std::optional<int> run_pid;
  for (const auto& entry : fake_core::read_journal((scripts_ / "journal.jsonl").string())) {
    if (entry["kind"] == "listening" && entry.contains("controller")) run_pid = entry["pid"].get<int>();
  }
  ASSERT_TRUE(run_pid.has_value());
  // Killed with its group; its keeper reaps it a moment later, which a loaded machine can delay.
  EXPECT_TRUE(fake_core::eventually([&] { return ::kill(*run_pid, 0) != 0; })) << "the core still runs";
  EXPECT_FALSE(stored_state().desired_running);
  EXPECT_FALSE(logged(kAcceptedStartLine));

  const IpcValue feedback = fixture_->call("connection_feedback").value();
  EXPECT_EQ(feedback["phase"], "failed");
  EXPECT_EQ(feedback["issue"]["title"], "代理服务尚未就绪") << feedback.dump();
}

TEST(ModeAcceptance, AModeWhoseAcceptanceIsNotWiredIsRefusedAndManualNeedsNone) {
  SubsystemHooks hooks;
  EXPECT_FALSE(mode_acceptance_missing(hooks, NetworkMode::Manual).has_value());
  EXPECT_EQ(mode_acceptance_missing(hooks, NetworkMode::Tun), AppError::platform(std::string(kTunModeMissingText)));
  EXPECT_EQ(mode_acceptance_missing(hooks, NetworkMode::SystemProxy),
            AppError::platform(std::string(kSystemProxyModeMissingText)));
  hooks.tun_acceptance = [](const AppSettings&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; };
  EXPECT_TRUE(mode_acceptance_missing(hooks, NetworkMode::Tun).has_value()) << "the elevation is needed as well";
  hooks.tun_admin_status = [] { return TunHelperStatus{}; };
  EXPECT_FALSE(mode_acceptance_missing(hooks, NetworkMode::Tun).has_value());
}

TEST_F(CoreStart, ASystemProxyStartTakesTheProxyOverAndTheStopGivesItBack) {
  prepare(NetworkMode::SystemProxy);
  const CommandReply started = fixture_->call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  const auto live = fixture_->app().internet_settings().read();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->proxy_enable, 1U);
  EXPECT_EQ(live->proxy_server, fmt::format("127.0.0.1:{}", settings_.mixed_port));
  // The page is told the proxy is being applied before it is told the start succeeded.
  std::vector<std::string> phases;
  for (const auto& [name, payload] : fixture_->page().events()) {
    if (name == "connection-feedback") phases.push_back(payload["phase"].get<std::string>());
  }
  const auto applying = std::ranges::find(phases, "applying");
  EXPECT_NE(applying, phases.end()) << nlohmann::json(phases).dump();
  EXPECT_NE(std::find(applying, phases.end(), "enabled"), phases.end()) << nlohmann::json(phases).dump();
  ASSERT_TRUE(fixture_->await_connection_verdict());
  EXPECT_TRUE(fixture_->call("stop_mihomo"));
  const auto restored = fixture_->app().internet_settings().read();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->proxy_enable, 0U);
}

// A core that dies by itself: in the system-proxy mode the proxy goes back as the core goes, with no
// status read to notice it, and the status still tells of the crash; the next start takes the proxy
// over again. In the manual mode nothing is touched.
class CoreKilled : public CoreStart {
 protected:
  void set_users_values() {
    platform::InternetSettings& live = fixture_->app().internet_settings();
    ASSERT_TRUE(live.write_value(platform::InternetTextValue::ProxyServer, std::string("10.1.2.3:3128")));
    ASSERT_TRUE(live.write_value(platform::InternetTextValue::ProxyOverride, std::string("intranet;<local>")));
    ASSERT_TRUE(live.write_enable(0));
    users_ = live.read().value();
  }
  std::uint32_t start_and_kill() {
    const CommandReply started = fixture_->call("start_active_profile");
    EXPECT_TRUE(started) << started.error().dump();
    if (!started) return 0;
    const std::uint32_t pid = (*started)["pid"].get<std::uint32_t>();
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    return pid;
  }
  [[nodiscard]] platform::InternetProxyValues live() { return fixture_->app().internet_settings().read().value(); }

  platform::InternetProxyValues users_;
};

TEST_F(CoreKilled, InTheSystemProxyModeTheProxyGoesBackWithoutAStatusRead) {
  prepare(NetworkMode::SystemProxy);
  set_users_values();
  ASSERT_NE(start_and_kill(), 0U);
  ASSERT_TRUE(fake_core::eventually([&] { return logged(kCrashedCoreProxyRestoredText); }, 30s));
  EXPECT_EQ(live(), users_);
  EXPECT_EQ(fixture_->call("system_proxy_status").value()["active"], false);
  const CommandReply status = fixture_->call("runtime_status");
  EXPECT_EQ(status.value()["phase"], "crashed");
  EXPECT_EQ(status.value()["lastError"], "Mihomo exited with signal: 9 (SIGKILL)");
  EXPECT_FALSE(stored_state().clean_shutdown);

  const CommandReply again = fixture_->call("start_active_profile");
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ(live().proxy_enable, 1U);
  EXPECT_EQ(live().proxy_server, fmt::format("127.0.0.1:{}", settings_.mixed_port));
  ASSERT_TRUE(fixture_->call("stop_mihomo"));
  EXPECT_EQ(live(), users_);
}

// A start that comes as the core goes is the last run: whichever the gate lets in first, the proxy
// ends on the new core.
TEST_F(CoreKilled, AStartAtTheMomentOfTheExitKeepsItsProxy) {
  prepare(NetworkMode::SystemProxy);
  set_users_values();
  ASSERT_NE(start_and_kill(), 0U);
  CommandReply again = fixture_->call("start_active_profile");
  // The kill may not have been noticed yet: the core then still counts as running.
  while (!again && again.error().dump().find(core::kCoreAlreadyRunning) != std::string::npos) {
    again = fixture_->call("start_active_profile");
  }
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ(fixture_->call("runtime_status").value()["phase"], "running");
  EXPECT_EQ(live().proxy_enable, 1U);
  EXPECT_EQ(live().proxy_server, fmt::format("127.0.0.1:{}", settings_.mixed_port));
  ASSERT_TRUE(fixture_->call("stop_mihomo"));
}

TEST_F(CoreKilled, InTheManualModeTheStoreIsLeftAlone) {
  prepare(NetworkMode::Manual);
  set_users_values();
  ASSERT_NE(start_and_kill(), 0U);
  ASSERT_TRUE(fake_core::eventually([&] {
    for (const AppLogEntryView& line : log_.lines())
      if (line.message == "Mihomo exited with signal: 9 (SIGKILL)") return true;
    return false;
  }, 30s));
  EXPECT_EQ(live(), users_);
  EXPECT_FALSE(logged(kCrashedCoreProxyRestoredText));
}

// The watcher of an acceptance, without a core: whether the wait ends by the acceptance or by the watch.
TEST(AcceptanceWatcher, EndsTheWaitWhenTheRunChangesOrTheApplicationExits) {
  TaskRuntime runtime;
  core::MihomoRuntime core_runtime;
  const auto never = []() -> asio::awaitable<StartOutcome> {
    (void)co_await sleep_for(30s);
    co_return StartOutcome{};
  };
  const auto at_once = []() -> asio::awaitable<StartOutcome> { co_return StartOutcome{}; };

  {  // No run recorded and none running: the acceptance decides.
    SessionResumeManager manager;
    auto outcome = runtime.block_on(await_core_start_acceptance(at_once(), core_runtime, std::nullopt, manager, 10ms));
    ASSERT_TRUE(outcome && *outcome);
  }
  {  // A recorded run that no longer runs ends the wait at the first look.
    SessionResumeManager manager;
    const core::CoreRunIdentity gone{4242, Timestamp::from_sys_time(std::chrono::system_clock::now())};
    auto outcome = runtime.block_on(await_core_start_acceptance(never(), core_runtime, gone, manager, 10ms));
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().code, ErrorCode::TunStartFailed);
    EXPECT_EQ(outcome->error().stage, ErrorStage::TunCancelled);
    EXPECT_FALSE(outcome->error().retryable);
    EXPECT_NE(outcome->error().message.find(kAcceptanceSessionEndedText), std::string::npos);
  }
  {  // The application begins to exit while the acceptance waits.
    SessionResumeManager manager;
    std::thread exit_soon([&manager] {
      std::this_thread::sleep_for(50ms);
      manager.mark_exiting();
    });
    auto outcome = runtime.block_on(await_core_start_acceptance(never(), core_runtime, std::nullopt, manager, 10ms));
    exit_soon.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error().stage, ErrorStage::TunCancelled);
  }
}

// The product's waits, kept where tests shorten them.
TEST(StartTimingDefaults, AreTheProductsValues) {
  const StartTiming timing;
  EXPECT_EQ(timing.watch_period, 100ms);
  EXPECT_EQ(timing.controller_limit, 8s);
  EXPECT_EQ(timing.tun_controller_limit, 30s);
}

}  // namespace
}  // namespace brimvale::app
