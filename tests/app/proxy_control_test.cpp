// Proxy control on a whole application with the fake core and Internet Settings the test can fault:
// the status snapshot, the start, stop and refresh requests, the network mode and the routing mode.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/proxy_control_service.h"
#include "core/connection_feedback.h"
#include "platform/internet_settings.h"
#include "platform/linux_file_system.h"
#include "proxy/system_proxy.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/fake_registry.h"
#include "support/faulty_internet_settings.h"
#include "support/installed_app_log.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A minimal profile in which the single rule sends all traffic to DIRECT, so no proxy node is
// needed for the core to start.
constexpr std::string_view kControlSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
constexpr std::string_view kUserServer = "corp.example:8080";

// Internet Settings whose reads can be held at a gate until the test lets them through.
class GatedInternetSettings final : public platform::InternetSettings {
 public:
  explicit GatedInternetSettings(platform::InternetSettings& inner) : inner_(inner) {}

  // Affects reads that arrive from now on. A read already past the gate goes on undisturbed.
  void hold_reads() {
    const std::lock_guard hold(mutex_);
    held_ = true;
  }
  // Waits until a read arrived at the gate.
  bool wait_for_held_read() {
    std::unique_lock hold(mutex_);
    // A read counts itself in waiting_ before it blocks, so this also succeeds when the read
    // arrived before the call. After 10 s without one it gives false instead of hanging the test.
    return changed_.wait_for(hold, 10s, [this] { return waiting_ > 0; });
  }
  // Opens the gate for the held reads and for later ones, until hold_reads() closes it again.
  void release_reads() {
    const std::lock_guard hold(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  Result<platform::InternetProxyValues> read() override {
    std::unique_lock hold(mutex_);
    // Counted and announced before the wait, since wait_for_held_read() can see a blocked read no
    // other way. With the gate open the predicate already holds and the read passes straight
    // through.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return !held_; });
    --waiting_;
    // The gate's mutex is dropped before the inner read, so a slow read underneath does not block
    // hold_reads(), release_reads() or other reads.
    hold.unlock();
    return inner_.read();
  }
  // Writes and notifications skip the gate, so a takeover can still change values while reads are
  // held.
  Result<void> write_value(platform::InternetTextValue value, const std::optional<std::string>& text) override {
    return inner_.write_value(value, text);
  }
  Result<void> write_enable(std::uint32_t enable) override { return inner_.write_enable(enable); }
  Result<void> notify(std::uint32_t option) override { return inner_.notify(option); }

 private:
  // Not owned: the wrapped settings must outlive this object.
  platform::InternetSettings& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

ApplicationOptions short_waits() {
  ApplicationOptions options;
  // The live switch gives the controller 300 ms here. The test with an unanswering controller
  // delays its reply by 3000 ms, ten times that, so the limit is sure to pass first.
  options.start_timing.live_switch_controller_limit = 300ms;
  options.feedback.retry_pause = 50ms;
  return options;
}

class ProxyControl : public ::testing::Test {
 protected:
  ProxyControl() {
    // The launcher below is given this file's path, so the file is put in place before any core
    // can be started from it.
    set_control(json::object());
    const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
    // The application gets the launcher script as its core through this variable of the test host,
    // so each start in these tests runs the fake core.
    fixture_.host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
    // What the user had before anything was taken over.
    EXPECT_TRUE(registry_settings_.write_value(platform::InternetTextValue::ProxyServer, std::string(kUserServer)));
    // The user's server is stored but switched off. Both values go straight to the registry layer,
    // below the fault layer, so they do not show up in faulty_.changes().
    EXPECT_TRUE(registry_settings_.write_enable(0));
  }

  void set_control(json control) const {
    // The journal path is added on every call, because each call replaces the whole file. Without
    // it, a control set halfway through a test would drop the path that requests() reads.
    control["journal"] = journal_path();
    (void)scripts_.write_file("control.json.next", control.dump());
    // Written under another name and then renamed over the old file, so a core that reads it at
    // that moment sees either the old control or the new one, not half of one.
    std::filesystem::rename(scripts_ / "control.json.next", scripts_ / "control.json");
  }
  [[nodiscard]] std::string journal_path() const { return (scripts_ / "journal.jsonl").string(); }

  // A pasted profile whose only revision is active, and settings on free ports in `mode`.
  void prepare(NetworkMode mode = NetworkMode::Manual) {
    // The steps build on each other: the revision needs the record's id, and the activation needs
    // both ids. A failed ASSERT returns from this function alone; the calling test continues.
    const auto dir = fixture_.data_folder();
    const storage::ProfileStore store(fs_);
    const auto record = store.create_profile_record(dir, "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    ASSERT_TRUE(record) << record.error().text;
    profile_id_ = record->id;
    const auto revision =
        store.create_config_revision(dir, record->id, kControlSource, kControlSource, std::nullopt, ValidationReport{},
                                     OpenAiPolicy{});
    ASSERT_TRUE(revision) << revision.error().text;
    ASSERT_TRUE(store.activate_config_revision(dir, record->id, revision->id, true, std::nullopt,
                                               storage::persistent_state_writer(fs_)));
    // Starts from the settings the application itself loads and changes four fields, so the rest
    // keep the values it would use anyway.
    AppSettings settings = fixture_.app().load_settings(dir).value();
    settings.network_mode = mode;
    settings.proxy_mode = ProxyMode::Manual;
    // Fresh ports for each test, so that the core does not collide with another one on the same
    // machine.
    settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
    settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
    ASSERT_TRUE(storage::store_app_settings(fs_, dir, settings));
    settings_ = settings;
  }

  // Read from the data folder on each call, so it shows what was really stored and not what the
  // application holds in memory.
  [[nodiscard]] PersistentAppState stored_state() { return storage::load_persistent_state(fs_, fixture_.data_folder()).value(); }
  void store_state(const PersistentAppState& state) {
    ASSERT_TRUE(storage::store_persistent_state(fs_, fixture_.data_folder(), state));
  }
  [[nodiscard]] AppSettings stored_settings() { return fixture_.app().load_settings(fixture_.data_folder()).value(); }
  [[nodiscard]] std::string settings_bytes() { return test::read_bytes(fixture_.data_folder() / "settings.json"); }
  // Reads below the gate and the fault layer, so it neither blocks while reads are held nor meets
  // an injected fault.
  [[nodiscard]] platform::InternetProxyValues live() { return registry_settings_.read().value(); }

  // Wraps the request in the command's arguments: {"action":"stop"} is sent as
  // {"request":{"action":"stop"}}. The doubled braces are fmt's escape for literal ones.
  CommandReply act(std::string_view request) { return fixture_.call("proxy_control_action", fmt::format(R"({{"request":{}}})", request)); }

  // The snapshots sent to the page, in the order the page recorded them. Each payload goes through
  // its text form to become an nlohmann value that tests can index.
  [[nodiscard]] std::vector<json> state_events() {
    std::vector<json> found;
    for (const auto& [name, payload] : fixture_.page().events()) {
      if (name == "proxy-control-state") found.push_back(json::parse(payload.dump()));
    }
    return found;
  }
  // Tests call this after a start and before their next step, so that the re-check still running
  // behind the start cannot mix with what they do next.
  void await_start_verdict() {
    ASSERT_TRUE(fixture_.await_connection_verdict()) << "the re-check after the start sent no verdict";
  }

  [[nodiscard]] std::size_t events_named(std::string_view wanted) {
    std::size_t count = 0;
    for (const auto& [name, payload] : fixture_.page().events()) count += name == wanted;
    return count;
  }
  // Counts journal entries whose kind, method and target all match exactly; entries of other kinds
  // are passed over.
  [[nodiscard]] std::size_t requests(std::string_view method, std::string_view target) const {
    std::size_t count = 0;
    for (const auto& entry : fake_core::read_journal(journal_path())) {
      count += entry["kind"] == "request" && entry["method"] == method && entry["target"] == target;
    }
    return count;
  }

  // Points the system proxy at the mixed port without starting a core. That leaves the state an
  // interrupted stop would leave: a takeover in force and nothing behind it. It needs prepare()
  // first, for the port in settings_.
  void take_over_while_stopped() {
    bool touched = false;
    ASSERT_TRUE(proxy::apply_system_proxy(fixture_.app().system_proxy_host(), settings_.mixed_port, std::nullopt, touched));
  }

  // Declared first, so the log is in place before the application is built and outlives it.
  test::InstalledAppLog log_;
  brimvale::testing::ScriptFolder scripts_;
  platform::LinuxFileSystem fs_;
  // Each layer wraps the one before: registry, real settings, faults, gate. The application sees
  // just the outermost, while tests reach under a layer to change or read values unnoticed. The
  // declaration order matters, since members are built top down and destroyed in reverse.
  test_support::FakeRegistryStore registry_;
  platform::RegistryInternetSettings registry_settings_{registry_};
  test_support::FaultyInternetSettings faulty_{registry_settings_};
  GatedInternetSettings gated_{faulty_};
  // Declared after the settings layers because it holds a pointer to gated_; this way the
  // application is gone before the layers it reads through.
  test::TestApplication fixture_{short_waits(), nullptr, nullptr, &gated_};
  AppSettings settings_;
  Uuid profile_id_;
};

// ---- the status snapshot ----

TEST_F(ProxyControl, WithoutAnActiveProfileNothingCanStartAndAStartAsksForOne) {
  // A read that meets the application's own start-up work under it answers the pending snapshot; it is
  // asked again.
  int reads = 0;
  CommandReply status = fixture_.call("proxy_control_status");
  ++reads;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The message is the pending snapshot's "reading the proxy state". The 60 s deadline ends the
  // loop if it never clears, and the checks below then fail.
  while (status && (*status)["network"]["message"] == "正在读取代理状态" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    status = fixture_.call("proxy_control_status");
    ++reads;
  }
  ASSERT_TRUE(status) << status.error().dump();
  EXPECT_EQ((*status)["network"]["state"], "closed") << status->dump();
  EXPECT_EQ((*status)["canStart"], false);
  EXPECT_EQ((*status)["canSwitch"], false);
  EXPECT_GE((*status)["serial"], 1);
  // A call that met a read in progress takes no number of its own, so the serial can lag behind
  // the calls but not exceed them. With a single call it must be exactly 1.
  EXPECT_LE((*status)["serial"], reads);

  const CommandReply started = act(R"({"action":"start"})");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error()["code"], "STATE_CONFLICT");
  EXPECT_NE(started.error()["message"].get<std::string>().find("请先创建并激活一个配置档案"), std::string::npos);
  // Tells the page where the user can solve it: on the profiles page.
  EXPECT_EQ(started.error()["userMessage"]["action"], "profiles");
  // After the reads' own snapshots: the start's busy one and its end.
  const auto events = state_events();
  // Found by its content and not by position, because the number of events from the reads above
  // varies from run to run.
  const auto starting = std::ranges::find_if(events, [](const json& event) { return event["busy"] == "starting"; });
  ASSERT_NE(starting, events.end());
  const auto first = static_cast<std::size_t>(starting - events.begin());
  ASSERT_GE(events.size(), first + 2);
  EXPECT_EQ(events[first]["busy"], "starting");
  EXPECT_EQ(events[first + 1]["busy"], nullptr);
  // The closing snapshot carries the same failure as the reply, joined as title, full-width colon,
  // description.
  EXPECT_EQ(events[first + 1]["detail"], fmt::format("{}：{}", started.error()["userMessage"]["title"].get<std::string>(),
                                                     started.error()["userMessage"]["description"].get<std::string>()));
}

// A stopped core alone would read as closed. The takeover still in force turns that into an error
// labelled as an unfinished stop, which the user can stop again.
TEST_F(ProxyControl, StatusShowsAStoppedCoreWhoseTakeoverIsStillInForceAsAnUnfinishedStop) {
  prepare();
  take_over_while_stopped();
  const CommandReply owned = fixture_.call("proxy_control_status");
  ASSERT_TRUE(owned);
  EXPECT_EQ((*owned)["network"]["state"], "error");
  EXPECT_EQ((*owned)["network"]["label"], "关闭未完成");
  EXPECT_EQ((*owned)["canStop"], true);

  // The marker stays through refreshes until the proxy reads closed.
  ASSERT_TRUE(fixture_.app().session_resume().begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。"));
  // A pending resumption would by itself be labelled as resuming, as the next test shows; the
  // unfinished stop wins over it.
  EXPECT_EQ(fixture_.call("proxy_control_status").value()["network"]["label"], "关闭未完成");
  (void)fixture_.app().session_resume().take_manual_control();
  // Restoring the proxy is what clears the marker. The resumption was ended just before, so it
  // cannot colour this last read.
  ASSERT_TRUE(proxy::restore_system_proxy(fixture_.app().system_proxy_host()));
  EXPECT_EQ(fixture_.call("proxy_control_status").value()["network"]["label"], "已关闭");
}

TEST_F(ProxyControl, StatusShowsAPendingResumption) {
  prepare();
  ASSERT_TRUE(fixture_.app().session_resume().begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。"));
  const CommandReply resuming = fixture_.call("proxy_control_status");
  ASSERT_TRUE(resuming);
  EXPECT_EQ((*resuming)["network"]["label"], "正在恢复代理");
  EXPECT_EQ((*resuming)["canStart"], false);
  EXPECT_EQ((*resuming)["canSwitch"], false);
  // Starting and switching wait for the resumption, but the user may still stop it.
  EXPECT_EQ((*resuming)["canStop"], true);
  EXPECT_EQ((*resuming)["serial"], 1);
}

TEST_F(ProxyControl, TwoStatusCallsAtOnceShareOneReadAndOneEvent) {
  prepare();
  take_over_while_stopped();  // so that the read looks at the live settings
  gated_.hold_reads();
  // This call stops at the gate inside its read, so the status stays unfinished until
  // release_reads().
  std::thread first([this] { EXPECT_TRUE(fixture_.call("proxy_control_status")); });
  ASSERT_TRUE(gated_.wait_for_held_read());
  // Made while the first read is still held. It has to answer without reading, because the gate
  // opens after it returns; a second read would block here for good.
  const CommandReply second = fixture_.call("proxy_control_status");
  gated_.release_reads();
  first.join();
  ASSERT_TRUE(second);
  // Serial 0 is the snapshot from before any read finished. The held read publishes the first
  // numbered one, and its event is the only one counted below.
  EXPECT_EQ((*second)["serial"], 0) << "the second answers the published snapshot";
  EXPECT_EQ(state_events().size(), 1U);
}

// ---- start, stop, refresh ----

TEST_F(ProxyControl, StartInSystemProxyModeTakesOverRecordsTheRunAndAnswersAFreshSnapshot) {
  prepare(NetworkMode::SystemProxy);
  PersistentAppState state = stored_state();
  // Set to true first, so that the false found after the start proves that the start itself
  // rewrote it.
  state.clean_shutdown = true;
  store_state(state);

  const CommandReply started = act(R"({"action":"start"})");
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ((*started)["network"]["state"], "system_proxy");
  EXPECT_EQ((*started)["network"]["systemProxyActive"], true);
  // The busy snapshot at the beginning takes serial 1 and the finished one serial 2, while
  // completed counts the whole request once.
  EXPECT_EQ((*started)["serial"], 2);
  EXPECT_EQ((*started)["completed"], 1);
  EXPECT_EQ((*started)["busy"], nullptr);
  EXPECT_EQ((*started)["route"], nullptr);
  EXPECT_TRUE(log_.holds(fmt::format("准备启动：模式=SystemProxy；本地端口={}；控制端口={}", settings_.mixed_port,
                                     settings_.controller_port)));
  EXPECT_FALSE(stored_state().clean_shutdown);
  EXPECT_TRUE(stored_state().desired_running);
  EXPECT_EQ(live().proxy_enable, 1U);
  EXPECT_EQ(live().proxy_server, fmt::format("127.0.0.1:{}", settings_.mixed_port));

  await_start_verdict();
  const CommandReply stopped = act(R"({"action":"stop"})");
  ASSERT_TRUE(stopped) << stopped.error().dump();
  EXPECT_EQ((*stopped)["network"]["state"], "closed");
  EXPECT_EQ(live().proxy_enable, 0U);
  // The takeover replaced this value with the local address, so finding it again shows that it was
  // saved and restored, not merely switched off.
  EXPECT_EQ(live().proxy_server, std::string(kUserServer)) << "the user's values come back";
  EXPECT_FALSE(stored_state().desired_running);
  EXPECT_TRUE(stored_state().clean_shutdown);
  EXPECT_EQ(events_named("proxy-stop-finished"), 1U);
}

TEST_F(ProxyControl, ASecondRequestWhileOneRunsIsRefusedWithoutAnEvent) {
  prepare();
  std::thread first([this] { EXPECT_TRUE(act(R"({"action":"start"})")); });
  // The first event is the busy snapshot of the first request, so from here the second request is
  // known to meet one in progress.
  ASSERT_TRUE(fake_core::eventually([this] { return state_events().size() >= 1; }, 10000ms));
  const CommandReply second = act(R"({"action":"start"})");
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error()["code"], "STATE_CONFLICT");
  EXPECT_NE(second.error()["message"].get<std::string>().find("代理正在执行另一项操作，请等待结果。"), std::string::npos);
  const auto events = state_events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[0]["serial"], 1);
  // Had the refused request published a snapshot, it could have come between these two and taken
  // serial 2.
  EXPECT_EQ(events[1]["serial"], 2) << "only the first request numbered the snapshot";
  await_start_verdict();
  EXPECT_TRUE(act(R"({"action":"stop"})"));
}

TEST_F(ProxyControl, StopWithNothingRunningStopsNothing) {
  prepare();
  PersistentAppState state = stored_state();
  // With no run wanted and the last shutdown clean, nothing is left to stop. The request still
  // succeeds, but without the finished event and the log line of a real stop.
  state.desired_running = false;
  state.clean_shutdown = true;
  store_state(state);
  const CommandReply stopped = act(R"({"action":"stop"})");
  ASSERT_TRUE(stopped) << stopped.error().dump();
  EXPECT_EQ((*stopped)["network"]["state"], "closed");
  EXPECT_EQ(events_named("proxy-stop-finished"), 0U);
  EXPECT_FALSE(log_.holds("用户停止代理；下次启动应用时保持停止"));
}

TEST_F(ProxyControl, AFailedStopLeavesTheUnfinishedMarkerWithTheFailureAsDetail) {
  prepare();
  PersistentAppState state = stored_state();
  // A run is recorded as wanted, so the stop has work to do and reaches the damaged gate instead
  // of ending early as in the test above.
  state.desired_running = true;
  store_state(state);
  fixture_.app().session_resume().damage_gate_for_test();
  const CommandReply stopped = act(R"({"action":"stop"})");
  ASSERT_FALSE(stopped);
  const json& message = stopped.error()["userMessage"];
  const auto events = state_events();
  ASSERT_GE(events.size(), 2U);
  // The first event is the busy snapshot and the second the outcome; no status was read before, so
  // the positions are fixed.
  const json& final_event = events[1];
  EXPECT_EQ(final_event["network"]["state"], "error");
  EXPECT_EQ(final_event["network"]["label"], "关闭未完成");
  EXPECT_EQ(final_event["canStop"], true);
  EXPECT_EQ(final_event["detail"],
            fmt::format("{}：{}", message["title"].get<std::string>(), message["description"].get<std::string>()));
}

TEST_F(ProxyControl, ARefreshThatReadsCheckingAsksForAnotherLook) {
  prepare();
  const CommandReply before = fixture_.call("proxy_control_status");
  ASSERT_TRUE(before);
  // The resumption starts after the first status, so the refresh finds a state that is still
  // changing. It answers with an error that asks for another refresh and does not repeat any
  // operation.
  ASSERT_TRUE(fixture_.app().session_resume().begin_resume_round(ResumePhase::Pending, "正在准备恢复上次的代理设置。"));
  const CommandReply refreshed = act(R"({"action":"refresh"})");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error()["userMessage"]["title"], "状态待核对");
  EXPECT_EQ(refreshed.error()["userMessage"]["description"], "正在恢复代理。请刷新状态；未自动再次执行操作。");
  EXPECT_EQ(refreshed.error()["userMessage"]["action"], "refresh");
  const json final_event = state_events().back();
  // The refresh publishes a busy snapshot and a final one: a serial of 1 before becomes 3. Since
  // it ended in an error, completed does not move.
  EXPECT_EQ(final_event["serial"], (*before)["serial"].get<int>() + 2);
  EXPECT_EQ(final_event["completed"], (*before)["completed"]);
}

// ---- the network mode ----

TEST_F(ProxyControl, NetworkModeWhileStoppedOnlyStoresIt) {
  prepare();
  const auto before = live();
  const CommandReply changed = fixture_.call("set_network_mode", R"({"mode":"system_proxy"})");
  ASSERT_TRUE(changed) << changed.error().dump();
  EXPECT_EQ((*changed)["networkMode"], "system_proxy");
  EXPECT_EQ(stored_settings().network_mode, NetworkMode::SystemProxy);
  EXPECT_EQ(live(), before) << "the takeover waits for the next start";
  // The fault layer lists the changes made through it. The fixture's own writes went in below it,
  // so an empty list means the application wrote nothing.
  EXPECT_TRUE(faulty_.changes().empty());
}

TEST_F(ProxyControl, RunningCoreRefusesTunAndAnUnansweringControllerFailsTheLiveSwitch) {
  prepare();
  ASSERT_TRUE(act(R"({"action":"start"})"));
  await_start_verdict();
  // Taken after the start. Comparing bytes later shows that a refused or failed switch left the
  // settings file untouched, including fields no check names.
  const std::string stored = settings_bytes();

  const CommandReply tun = fixture_.call("set_network_mode", R"({"mode":"tun"})");
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error()["code"], "STATE_CONFLICT");
  EXPECT_NE(tun.error()["message"].get<std::string>().find("请先停止代理服务，再切换 TUN 模式"), std::string::npos);
  EXPECT_EQ(settings_bytes(), stored);

  // Takes effect on the core already running: its next answer to GET /version comes after 3000 ms,
  // well past the 300 ms from short_waits().
  set_control(json{{"routes", json::array({{{"method", "GET"}, {"path", "/version"}, {"delayMs", 3000}}})}});
  const CommandReply live_switch = fixture_.call("set_network_mode", R"({"mode":"system_proxy"})");
  ASSERT_FALSE(live_switch);
  EXPECT_EQ(live_switch.error()["code"], "CORE_ERROR");
  EXPECT_EQ(core::connection_feedback_snapshot(fixture_.app().connection_feedback()).phase, FeedbackPhase::Failed);
  EXPECT_EQ(settings_bytes(), stored);
  // The controller is asked before the proxy is touched or left switched, so the failed switch
  // ends with the system proxy off.
  EXPECT_EQ(live().proxy_enable, 0U);

  // Puts normal answers back, so the stop is not slowed by the delayed route.
  set_control(json::object());
  EXPECT_TRUE(act(R"({"action":"stop"})"));
}

TEST_F(ProxyControl, AFailedVerificationPutsTheUserValuesBackAndSaysSo) {
  prepare();
  ASSERT_TRUE(act(R"({"action":"start"})"));
  await_start_verdict();
  // Another program points the proxy elsewhere right after the takeover enabled it.
  bool interfered = false;
  faulty_.after_change([&](const std::string& entry) {
    // Acts once, at the moment the takeover switches the proxy on. The write goes in below the
    // fault layer, so it does not trigger this callback again, and the check after the takeover
    // finds a foreign server.
    if (interfered || entry != "ProxyEnable=1") return;
    interfered = true;
    (void)registry_settings_.write_value(platform::InternetTextValue::ProxyServer, std::string("10.0.0.1:3128"));
  });

  const CommandReply live_switch = act(R"({"action":"switch","mode":"system_proxy"})");
  ASSERT_FALSE(live_switch);
  EXPECT_EQ(live_switch.error()["code"], "PLATFORM_ERROR");
  EXPECT_EQ(live_switch.error()["userMessage"]["description"], "已恢复操作前的代理设置。");
  EXPECT_EQ(live().proxy_server, std::string(kUserServer));
  EXPECT_EQ(live().proxy_enable, 0U);
  // The mode is not kept when its takeover failed, so the next start does not repeat it.
  EXPECT_EQ(stored_settings().network_mode, NetworkMode::Manual);
  EXPECT_TRUE(act(R"({"action":"stop"})"));

  // A start in the new mode whose takeover fails goes back to the mode before, the core stopped.
  interfered = false;
  const CommandReply launch = act(R"({"action":"switch","mode":"system_proxy"})");
  ASSERT_FALSE(launch);
  const std::string description = launch.error()["userMessage"]["description"];
  // Only the ending is compared, because the text of the failure itself comes before it.
  EXPECT_TRUE(description.ends_with(" 已恢复之前的网络模式，代理保持停止。")) << description;
  EXPECT_EQ(stored_settings().network_mode, NetworkMode::Manual);
  EXPECT_EQ(live().proxy_server, std::string(kUserServer));
  EXPECT_EQ(fixture_.call("runtime_status").value()["state"], "stopped");
}

// ---- the routing mode ----

TEST_F(ProxyControl, RoutingModeOfTheRunningActiveProfileSwitchesTheCoreOnce) {
  prepare();
  ASSERT_TRUE(act(R"({"action":"start"})"));
  await_start_verdict();
  const std::string args = fmt::format(R"({{"profileId":"{}","mode":"direct"}})", profile_id_.to_string());
  const CommandReply changed = fixture_.call("set_profile_routing_mode", args);
  ASSERT_TRUE(changed) << changed.error().dump();
  EXPECT_EQ((*changed)["profile"]["routingMode"], "direct");
  // One change must reach the core as exactly one request, so the loop below checks the body of
  // that single PATCH.
  EXPECT_EQ(requests("PATCH", "/configs"), 1U);
  const auto journal = fake_core::read_journal(journal_path());
  for (const auto& entry : journal) {
    if (entry["kind"] == "request" && entry["method"] == "PATCH") {
      EXPECT_EQ(entry["body"], R"({"mode":"direct"})");
    }
  }

  // The running core now refuses the change with status 400.
  set_control(json{{"routes", json::array({{{"method", "PATCH"}, {"path", "/configs"}, {"status", 400}}})}});
  const CommandReply refused = fixture_.call("set_profile_routing_mode",
                                             fmt::format(R"({{"profileId":"{}","mode":"global"}})", profile_id_.to_string()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "CORE_ERROR");
  EXPECT_NE(refused.error()["message"].get<std::string>().find("Mihomo API HTTP 400"), std::string::npos);
  const storage::ProfileStore store(fs_);
  // Still direct from the first switch, not global: a mode the core refused is not kept in the
  // profile.
  EXPECT_EQ(store.load_profile_record(fixture_.data_folder(), profile_id_).value().routing_mode, RoutingMode::Direct);

  set_control(json::object());
  EXPECT_TRUE(act(R"({"action":"stop"})"));
}

TEST_F(ProxyControl, RoutingModeIsRefusedUnderAiRoutingAndWhileAnotherChangeOutlastsItsWait) {
  prepare();
  const std::string args = fmt::format(R"({{"profileId":"{}","mode":"global"}})", profile_id_.to_string());
  {
    // Held past the command's whole wait, which a brief hold (a node list's read) would not outlast.
    auto lease = fixture_.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(lease);
    const auto asked = std::chrono::steady_clock::now();
    const CommandReply held = fixture_.call("set_profile_routing_mode", args);
    // The command waits for the lease for its whole limit before it gives up, so a short hold by
    // another operation would not fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kConfigMutationWaitLimit);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error()["code"], "STATE_CONFLICT");
    EXPECT_NE(held.error()["message"].get<std::string>().find("配置正在保存或切换，请完成后重试"), std::string::npos);
  }
  // The lease ended with the block above, so the next refusal can come only from the AI proxy mode
  // stored here.
  AppSettings settings = stored_settings();
  settings.proxy_mode = ProxyMode::Ai;
  ASSERT_TRUE(storage::store_app_settings(fs_, fixture_.data_folder(), settings));
  const CommandReply ai = fixture_.call("set_profile_routing_mode", args);
  ASSERT_FALSE(ai);
  EXPECT_NE(ai.error()["message"].get<std::string>().find("AI 代理正在生效；请先在自选节点页确认切换。"), std::string::npos);
  const storage::ProfileStore store(fs_);
  // Neither refusal changed the record, which still has the mode prepare() created it with.
  EXPECT_EQ(store.load_profile_record(fixture_.data_folder(), profile_id_).value().routing_mode, RoutingMode::Rule);
}

}  // namespace
}  // namespace brimvale::app
