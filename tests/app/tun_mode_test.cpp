// The TUN mode on a whole application whose core is the fake: the permission commands, the
// preflight, and starts whose acceptance reads a scripted network, a loopback resolver and loopback
// HTTPS probe targets.

#include "app/tun_acceptance.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tun_mode.h"
#include "core/runtime.h"
#include "platform/linux_file_system.h"
#include "platform/tun_network.h"
#include "records/events.h"
#include "storage/profile_references.h"
#include "storage/profile_store.h"
#include "storage/settings_store.h"
#include "support/dns_responder.h"
#include "support/fake_core_app.h"
#include "support/fake_core_harness.h"
#include "support/installed_app_log.h"
#include "support/loopback_probes.h"
#include "support/loopback_server.h"
#include "support/scripted_tun_network.h"
#include "support/test_certificates.h"
#include "tun/admin_status.h"
#include "tun/dns_probe.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using brimvale::testing::Answer;
using brimvale::testing::LoopbackServer;
using brimvale::testing::SeenRequest;
using Script = test::ScriptedTunNetwork::Script;
using Call = test::ScriptedTunNetwork::Call;

// Each test builds an application, stores what it needs in the data folder, then issues commands
// by name and judges the JSON replies, the published events and the log. The fixture owns the
// scripted network, the resolver and the probe servers that the application is wired to, so a test
// steers a start by changing those objects before it or while it runs. build() comes first,
// because it fills the optional that the helpers dereference. TunStart adds the profile and the
// stored mode a start needs, and can run the start on a second thread while the test acts.
constexpr std::string_view kTunSource = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

// Writes the value out and parses it again, so the tests compare plain nlohmann values whatever
// type IpcValue is.
json as_json(const IpcValue& value) { return json::parse(value.dump()); }

// Begins with a default Script, under which a start is accepted, and lets the callback spoil
// single fields. The parameter is a plain function pointer, so a lambda passed here can't capture
// anything.
Script script_where(void (*change)(Script&)) {
  Script script;
  change(script);
  return script;
}

// Ready and User replace the administrator check with a fixed answer. Host leaves the
// application's own check in place, so its result depends on the rights of the test process.
enum class Elevation : std::uint8_t { Host, Ready, User };

// The defaults describe the ordinary case: an elevated session and the acceptance's default time
// limits.
struct AppSetup {
  Elevation elevation = Elevation::Ready;
  TunAcceptanceTiming timing = {};
};

AppSetup with_elevation(Elevation elevation) {
  AppSetup setup;
  setup.elevation = elevation;
  return setup;
}

// The callback edits the default limits in place, so a limit it doesn't name keeps its default.
// Setting total to 2s, for example, leaves final_recheck alone.
AppSetup with_timing(void (*change)(TunAcceptanceTiming&)) {
  AppSetup setup;
  change(setup.timing);
  return setup;
}

// The members are public because the case tables hold functions that take a TunStart& and reach
// into net_, dns_ and app_. Protected members would not be accessible through that base reference
// from a test's own class.
class TunMode : public ::testing::Test {
 public:
  // Can be called again for a fresh application: emplace destroys the one before it prior to
  // constructing the next.
  void build(const AppSetup& setup = {}) {
    ApplicationOptions options;
    if (setup.elevation != Elevation::Host) {
      const bool elevated = setup.elevation == Elevation::Ready;
      // The flag is captured by value because the hook is called long after build() has returned.
      options.hooks.tun_admin_status = [elevated] { return tun::admin_status_from({.elevated = elevated, .error = {}, .failed = false}); };
    }
    options.start_timing.tun_acceptance = setup.timing;
    // Sends the acceptance's DNS question to dns_, which counts it and whose answer mode a test
    // can switch during a start.
    options.start_timing.tun_dns_target = fmt::format("127.0.0.1:{}", dns_.port());
    auto& probes = options.network_safety.probes;
    brimvale::testing::point_probes_at_loopback(probes, google_.port(), cloudflare_.port(), openai_.port(),
                                                certificates_.ca_file());
    probes.request_timeout = 5000ms;
    // The network is handed over by address, so a later net_.set() or net_.hold() acts on the
    // application already running.
    app_.emplace(test::FakeCoreApp::Options{.application = std::move(options), .tun_network = &net_});
  }

  // A destructor's body runs before the members are destroyed, so calls still held are let go
  // before app_ is torn down and can't keep its threads blocked.
  ~TunMode() override { net_.release(); }

  [[nodiscard]] Application& app() { return app_->app(); }
  [[nodiscard]] std::filesystem::path data() const { return app_->data_folder(); }

  // A pasted profile whose only revision is active.
  void paste_profile() {
    // Writes through the store instead of a command, so the tests don't depend on the profile
    // commands. Each step needs the id from the step before. ASSERT leaves only this function:
    // after a failure the caller still runs on, with the test marked as failed.
    const storage::ProfileStore store(fs_);
    const auto record = store.create_profile_record(data(), "Pasted", ProfileSource{ProfileSource::Inline{"pasted"}});
    ASSERT_TRUE(record) << record.error().text;
    const auto revision =
        store.create_config_revision(data(), record->id, kTunSource, kTunSource, std::nullopt, ValidationReport{},
                                     OpenAiPolicy{});
    ASSERT_TRUE(revision) << revision.error().text;
    ASSERT_TRUE(store.activate_config_revision(data(), record->id, revision->id, true, std::nullopt,
                                               storage::persistent_state_writer(fs_)));
  }

  // Loads the current settings and changes one field, so the ports and the controller secret stay
  // as the application knows them.
  void store_mode(NetworkMode mode) {
    AppSettings settings = app().load_settings(data()).value();
    settings.network_mode = mode;
    ASSERT_TRUE(storage::store_app_settings(fs_, data(), settings));
  }

  // Reads in binary mode for a byte-for-byte comparison. A file that can't be opened reads as an
  // empty string.
  [[nodiscard]] std::string settings_bytes() const {
    std::ifstream in(data() / "settings.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  CommandReply call(std::string_view command) { return app_->test_app().call(command); }

  // For commands that must fail. An unexpected success is recorded against the test together with
  // its reply, and null is returned in place of an error.
  json error_of(std::string_view command) {
    const CommandReply reply = call(command);
    EXPECT_FALSE(reply.has_value()) << command << " answered " << (reply ? reply->dump() : "");
    return reply.has_value() ? json() : as_json(reply.error());
  }

  // The lease is a temporary that ends with the statement, so asking doesn't leave the lock taken.
  [[nodiscard]] bool lock_free() { return app().configuration_mutation_guard().try_lease().has_value(); }

  // Inserting each line at the front reverses the order of log_.lines(): C, B, A becomes A, B, C.
  [[nodiscard]] std::vector<std::string> messages_oldest_first() {
    std::vector<std::string> messages;
    for (const AppLogEntryView& line : log_.lines()) messages.insert(messages.begin(), line.message);
    return messages;
  }

  [[nodiscard]] bool logged_starting_with(std::string_view prefix) {
    const std::vector<std::string> lines = messages_oldest_first();
    return std::ranges::any_of(lines, [prefix](const std::string& line) { return line.starts_with(prefix); });
  }

  // Payloads keep the order in which the page lists its events, which feedback_phases() relies on.
  [[nodiscard]] std::vector<json> events_named(std::string_view name) {
    std::vector<json> payloads;
    for (const auto& [event, payload] : app_->test_app().page().events()) {
      if (event == name) payloads.push_back(json::parse(payload.dump()));
    }
    return payloads;
  }

  // Merges neighbouring repeats but keeps a return to an earlier phase. For instance, tun_route,
  // tun_dns, tun_dns, tun_route becomes tun_route, tun_dns, tun_route.
  [[nodiscard]] std::vector<std::string> feedback_phases() {
    std::vector<std::string> phases;
    for (const json& payload : events_named(events::kConnectionFeedback)) {
      const std::string phase = payload["phase"];
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed status
  // call yields an empty label, which matches none of the expected ones.
  [[nodiscard]] std::string network_label() {
    const CommandReply status = call("proxy_control_status");
    EXPECT_TRUE(status) << status.error().dump();
    return status ? as_json(*status)["network"]["label"].get<std::string>() : std::string();
  }

  // Waits (generously) until `condition` holds.
  static bool eventually(const std::function<bool()>& condition) {
    return fake_core::eventually(condition, 60s);
  }

  // Declared first, so it is created before the application and destroyed after it.
  test::InstalledAppLog log_;
  platform::LinuxFileSystem fs_;
  brimvale::testing::TestCertificates certificates_;
  // Runs on each request to google_, before the answer goes out, so a test can act in the middle
  // of the probes. It does nothing by default, which lets the server call it unconditionally, and
  // it is declared ahead of the server so that it outlives it.
  std::function<void()> on_probe_ = [] {};
  // Captures the fixture and looks up on_probe_ at request time, so a function assigned after
  // construction still takes effect.
  LoopbackServer google_{[this](const SeenRequest&) {
                           on_probe_();
                           return Answer{.status = 204};
                         },
                         certificates_.server()};
  LoopbackServer cloudflare_{[](const SeenRequest&) { return Answer{.status = 204}; }, certificates_.server()};
  // Starts are expected to succeed with this 401, so a refusal for lack of credentials still
  // counts as having reached the target.
  LoopbackServer openai_{[](const SeenRequest&) { return Answer{.status = 401}; }, certificates_.server()};
  test::DnsResponder dns_;
  test::ScriptedTunNetwork net_;
  // Declared last and so destroyed first, while the network, resolver, servers and certificates it
  // uses still exist.
  std::optional<test::FakeCoreApp> app_;
};

// ---- the permission commands ----

TEST_F(TunMode, AsTheNamespacesRootTheStatusIsReadyWithEmptyHelperFields) {
  // This test reads the real rights of its process, so it is skipped where they don't amount to a
  // ready session.
  if (tun::windows_tun_admin_status().state != TunHelperState::Ready) GTEST_SKIP() << "not running with CAP_NET_ADMIN";
  build(with_elevation(Elevation::Host));
  const CommandReply status = call("tun_helper_status");
  ASSERT_TRUE(status) << status.error().dump();
  // Compared as text and not as parsed JSON, so the order of the keys and the explicit nulls are
  // part of what is checked.
  EXPECT_EQ(status->dump(),
            R"({"supported":true,"state":"ready","message":"Windows TUN 管理员会话已就绪；内核随应用停止或退出，无需安装后台服务。",)"
            R"("protocolVersion":0,"helperVersion":null,"runtimeRunning":false,"runtimePid":null,"runtimeVersion":null,"lastError":null})");
}

// Runs each command twice, first with the lock free and then with the test holding it, to show
// which refusal wins.
TEST_F(TunMode, ANormalUserIsAskedForAnAdministratorSessionAndEveryHelperChangeIsRefusedWithTheLockFreed) {
  build(with_elevation(Elevation::User));
  const json status = as_json(call("tun_helper_status").value());
  EXPECT_EQ(status["state"], "requires_approval");
  EXPECT_EQ(status["message"], tun::kAdminSessionText);
  EXPECT_TRUE(status["lastError"].is_null());

  for (const std::string_view command : {"install_tun_helper", "repair_tun_helper", "uninstall_tun_helper"}) {
    SCOPED_TRACE(command);
    const json refused = error_of(command);
    EXPECT_EQ(refused["code"], "PLATFORM_ERROR");
    EXPECT_EQ(refused["stage"], "platform");
    EXPECT_EQ(refused["retryable"], true);
    EXPECT_EQ(refused["message"], fmt::format("系统网络设置失败: {}", tun::kAdminSessionText));
    // A refused command must give its lease back, or later configuration changes would be turned
    // away as busy.
    EXPECT_TRUE(lock_free());

    // With the lock held, the answer is the conflict and not the permission text, so the lock is
    // tried before the rights are looked at. The lease ends with the loop's pass, which frees the
    // lock for the next command.
    auto lease = app().configuration_mutation_guard().try_lease();
    ASSERT_TRUE(lease.has_value());
    const json busy = error_of(command);
    EXPECT_EQ(busy["code"], "STATE_CONFLICT");
    EXPECT_EQ(busy["message"], "状态冲突: 配置正在保存或切换，请完成后重试");
  }
}

TEST_F(TunMode, WithTheCoreRunningRepairAndUninstallAskForAStopAndTheStatusShowsTheCoreOnlyInTunMode) {
  build(with_elevation(Elevation::User));
  store_mode(NetworkMode::Tun);
  const AppSettings settings = app().load_settings(data()).value();
  // The core gets the ports and secret from the stored settings, so the application finds its
  // controller where it expects it.
  app_->start_core(fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: {}\n", settings.mixed_port,
                               settings.controller_port, settings.controller_secret));

  // The session isn't elevated here either, yet the answer is the conflict: a running core is
  // checked before the rights are.
  for (const std::string_view command : {"repair_tun_helper", "uninstall_tun_helper"}) {
    const json refused = error_of(command);
    EXPECT_EQ(refused["code"], "STATE_CONFLICT") << command;
    EXPECT_EQ(refused["message"], "状态冲突: 请先停止代理，再更新或卸载 TUN 辅助服务") << command;
    EXPECT_TRUE(lock_free());
  }
  EXPECT_EQ(error_of("install_tun_helper")["code"], "PLATFORM_ERROR") << "install refuses whatever the core does";

  // The pid is taken from the core runtime itself, which gives the helper status something
  // independent to agree with.
  const RuntimeStatus runtime = core::build_runtime_status(app().core_runtime(), app().core_services());
  json in_tun = as_json(call("tun_helper_status").value());
  EXPECT_EQ(in_tun["runtimeRunning"], true);
  EXPECT_EQ(in_tun["runtimePid"], runtime.pid.value());
  EXPECT_EQ(in_tun["state"], "requires_approval");

  // Nothing stops the core here. Only the stored mode changes, and that alone must hide the core
  // from the helper status.
  store_mode(NetworkMode::Manual);
  json in_manual = as_json(call("tun_helper_status").value());
  EXPECT_EQ(in_manual["runtimeRunning"], false);
  EXPECT_TRUE(in_manual["runtimePid"].is_null());
}

// ---- the preflight ----

TEST_F(TunMode, APreflightOfAPastedProfilePassesAndStoresNothing) {
  build();
  paste_profile();
  const std::string before = settings_bytes();
  const CommandReply passed = call("prepare_tun_active_profile");
  ASSERT_TRUE(passed) << passed.error().dump();
  EXPECT_TRUE(passed->is_null());

  const std::vector<std::string> lines = messages_oldest_first();
  const std::vector<std::string> expected = {std::string(kTunPreflightStartLine), "TUN 权限状态：Ready",
                                             std::string(kTunPreflightPassedLine)};
  // Each search resumes from the last match, so the expected lines must come in this order while
  // other lines may stand between them.
  auto at = lines.begin();
  for (const std::string& line : expected) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing in order: " << line;
  }
  EXPECT_EQ(settings_bytes(), before);
  // A preflight must leave no candidate configuration behind in the runtime folder.
  EXPECT_FALSE(std::filesystem::exists(data() / "runtime" / "candidate.yaml"));
  EXPECT_TRUE(lock_free());
}

TEST_F(TunMode, AFailedPreflightNamesItsStageAndCode) {
  struct Case {
    std::string name;
    Elevation elevation;
    bool profile;
    std::string code;
    std::string line;
  };
  const Case cases[] = {
      {"normal user", Elevation::User, true, "PLATFORM_ERROR", "TUN 预检未通过：阶段=权限服务；代码=PLATFORM_ERROR"},
      {"no profile", Elevation::Ready, false, "NOT_FOUND", "TUN 预检未通过：阶段=读取配置；代码=NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous application. The no-profile case relies on the new one not seeing the
    // profile that the first case pasted.
    app_.reset();
    build(with_elevation(c.elevation));
    if (c.profile) paste_profile();
    const json refused = error_of("prepare_tun_active_profile");
    EXPECT_EQ(refused["code"], c.code);
    // log_ outlives the reset, but the two cases expect different lines, so the first can't
    // satisfy the second.
    EXPECT_TRUE(log_.holds(c.line));
    EXPECT_TRUE(lock_free());
  }
}

// ---- the acceptance of a start ----

TEST(TunCoreLogScan, TheNewestErrorNamingTunAPermissionOrARouteSinceTheStartIsFound) {
  // The 500 nanoseconds allow a test of the boundary within one second: 1000.000000499 lies before
  // the start and is ignored, while an entry at the start's own instant counts.
  const Timestamp start{.seconds = 1000, .nanos = 500};
  const auto at = [](std::int64_t seconds, std::uint32_t nanos) { return Timestamp{.seconds = seconds, .nanos = nanos}; };
  const auto line = [](std::string level, std::string message, Timestamp when) {
    return core::CoreLogEntry{.level = std::move(level), .source = "stdout", .message = std::move(message), .timestamp = when};
  };
  struct Case {
    std::string name;
    std::vector<core::CoreLogEntry> lines;  // oldest first
    std::optional<Timestamp> started;
    std::optional<std::string> found;
  };
  // In the case with two route errors the newest line, "dns down" at 1003, names none of the
  // topics and is passed over, so the result is "newer route" from 1002 and not the one from 1001.
  // Without a start time nothing is found, even if a line would match.
  const Case cases[] = {
      {"route in any case", {line("error", "add ROUTE failed", at(1001, 0))}, start, "add ROUTE failed"},
      {"permission", {line("error", "Permission denied", at(1001, 0))}, start, "Permission denied"},
      {"tun", {line("error", "Start Tun listening error", at(1001, 0))}, start, "Start Tun listening error"},
      {"at the start's own instant", {line("error", "route", start)}, start, "route"},
      {"the newest of two",
       {line("error", "older route", at(1001, 0)), line("error", "newer route", at(1002, 0)), line("error", "dns down", at(1003, 0))},
       start, "newer route"},
      {"a nanosecond before the start", {line("error", "route", at(1000, 499))}, start, std::nullopt},
      {"a warning", {line("warn", "route", at(1001, 0)), line("warning", "route", at(1001, 0))}, start, std::nullopt},
      {"another error", {line("error", "dial failed", at(1001, 0))}, start, std::nullopt},
      {"no start time", {line("error", "route", at(1001, 0))}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_tun_core_log_error(c.lines, c.started);
    // Stops here on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(found->message, *c.found);
    }
  }
}

class TunStart : public TunMode {
 public:
  // The order matters: the profile and the mode are written into the data folder of the
  // application that build() creates.
  void prepare(const AppSetup& setup = {}) {
    build(setup);
    paste_profile();
    store_mode(NetworkMode::Tun);
  }

  // Starts on a thread of its own, so the test can act while the acceptance runs.
  std::future<CommandReply> start_in_background() {
    // The caller must keep the future. One returned by std::async waits in its destructor, so
    // discarding it would block until the start had ended.
    return std::async(std::launch::async, [this] { return call("start_active_profile"); });
  }

  [[nodiscard]] bool core_gone() { return !core::core_run_identity(app().core_runtime()).has_value(); }
};

TEST_F(TunStart, WithAdapterRoutesDnsAndTargetsTheStartIsAcceptedAndReported) {
  prepare();
  const CommandReply started = call("start_active_profile");
  ASSERT_TRUE(started) << started.error().dump();
  // The two lines differ over IPv6, which this test leaves open.
  EXPECT_TRUE(log_.holds(kTunAcceptedLine) || log_.holds(kTunAcceptedWithoutIpv6Line));
  const std::vector<json> reports = events_named(events::kNetworkSafetyReport);
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0]["proxyEndpoint"], "system-tun");
  EXPECT_EQ(reports[0]["success"], true);
  EXPECT_GE(dns_.queries(), 1U);
  const std::vector<std::string> phases = feedback_phases();
  for (const char* phase : {"tun_interface", "tun_route", "tun_dns", "tun_internet"}) {
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase;
  }
  EXPECT_EQ(network_label(), "TUN 运行中");

  // The core keeps running and only the device it reports changes. The label follows at the next
  // status call, so the takeover is judged afresh each time and not remembered from the start.
  app_->set_control(json{{"tun", {{"device", "Other"}}}});
  EXPECT_EQ(network_label(), "TUN 尚未接管");
  ASSERT_TRUE(app_->test_app().await_connection_verdict());
}

// An adapter that is present but not up is waited for and not refused at once. The default script
// brings it up while the same start is still trying.
TEST_F(TunStart, AnAdapterThatComesUpAfterThreeSecondsPasses) {
  prepare();
  net_.set(script_where([](Script& s) { s.up = false; }));
  auto starting = start_in_background();
  std::this_thread::sleep_for(3s);  // the adapter's own late start, not a wait for the code under test
  net_.set(Script{});
  const CommandReply started = starting.get();
  ASSERT_TRUE(started) << started.error().dump();
  ASSERT_TRUE(app_->test_app().await_connection_verdict());
}

struct Refusal {
  std::string code;
  std::string stage;
  bool retryable;
  std::string text;  // a part of the message
};

// Looks for the text anywhere in the message. An empty text matches every message, which suits a
// caller that checks the wording itself.
void expect_refusal(const CommandReply& reply, const Refusal& expected) {
  ASSERT_FALSE(reply) << reply->dump();
  const json error = as_json(reply.error());
  EXPECT_EQ(error["code"], expected.code) << error.dump();
  EXPECT_EQ(error["stage"], expected.stage) << error.dump();
  EXPECT_EQ(error["retryable"], expected.retryable) << error.dump();
  EXPECT_NE(error["message"].get<std::string>().find(expected.text), std::string::npos) << error.dump();
}

// Serves both as the error the fake core is given and as part of the message expected back, so the
// two stay alike.
constexpr std::string_view kRouteError = "add Route 0.0.0.0/1: operation not permitted";

TEST_F(TunStart, AStartThatIsNotAcceptedFailsWithItsStageAndLeavesNoCore) {
  struct Case {
    std::string name;
    // Applied after prepare(), because some cases change the core's control and need the
    // application to exist.
    std::function<void(TunStart&)> script;
    Refusal refusal;
  };
  const Case cases[] = {
      {"no device", [](TunStart& t) { t.net_.set(script_where([](Script& s) { s.present = false; })); },
       {"TUN_START_FAILED", "tun_interface", true, "TUN 网卡尚未出现（Windows 状态 19）"}},
      {"silent resolver", [](TunStart& t) { t.dns_.set_mode(test::DnsResponder::Mode::Silent); },
       {"TUN_START_FAILED", "tun_dns", true, std::string(kTunDnsTimeoutText)}},
      {"resolver failing", [](TunStart& t) { t.dns_.set_mode(test::DnsResponder::Mode::ServFail); },
       {"TUN_START_FAILED", "tun_dns", true, std::string(tun::kDnsServfailText)}},
      {"another device", [](TunStart& t) { t.app_->set_control(json{{"tun", {{"device", "utun9"}}}}); },
       {"TUN_START_FAILED", "tun_interface", false, std::string(kTunOtherDeviceText)}},
      {"routes elsewhere", [](TunStart& t) { t.net_.set(script_where([](Script& s) { s.routes_into = false; })); },
       {"TUN_START_FAILED", "tun_route", true, "系统仍将验收流量送往其他网卡"}},
      // The core writes this while it applies its configuration, after its controller answered.
      {"core's route error", [](TunStart& t) { t.app_->set_control(json{{"tun", {{"fail", true}, {"error", kRouteError}}}}); },
       {"CORE_ERROR", "runtime", true, fmt::format("level=error msg=\"Start TUN listening error: {}\"", kRouteError)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left: the application goes first, then the network and the
    // resolver return to their working state. Otherwise one case's fault would decide the next
    // one's stage.
    app_.reset();
    net_.set(Script{});
    dns_.set_mode(test::DnsResponder::Mode::Answer);
    // Most of these faults may be retried until the total time runs out, so a short total keeps
    // the table quick.
    prepare(with_timing([](TunAcceptanceTiming& t) { t.total = 2s; }));
    c.script(*this);
    expect_refusal(call("start_active_profile"), c.refusal);
    // By the time the refusal is answered, the core that was started for it must have been
    // stopped.
    EXPECT_TRUE(core_gone());
    EXPECT_TRUE(logged_starting_with(fmt::format("TUN 启动未完成：阶段={}；", c.refusal.stage)));
    EXPECT_TRUE(events_named(events::kNetworkSafetyReport).empty());
  }
}

TEST_F(TunStart, ARouteFailureAfterADnsFailureRepublishesTheRouteStage) {
  prepare(with_timing([](TunAcceptanceTiming& t) { t.total = 3s; }));
  dns_.set_mode(test::DnsResponder::Mode::ServFail);
  auto starting = start_in_background();
  // Waits for a DNS query before breaking the routes, so the first attempt has already passed its
  // route step. The next attempt then fails earlier, at the routes.
  ASSERT_TRUE(eventually([this] { return dns_.queries() >= 1; }));
  net_.set(script_where([](Script& s) { s.routes_into = false; }));
  // The total time runs out between two attempts, which ends the start with the route failure's own
  // text, or, on a loaded machine, while a route check is under way, which ends it with the deadline's
  // text: the route stage either way.
  const CommandReply refused = starting.get();
  expect_refusal(refused, {"TUN_START_FAILED", "tun_route", true, ""});
  const std::string message = as_json(refused.error())["message"];
  EXPECT_TRUE(message.find("系统仍将验收流量送往其他网卡") != std::string::npos ||
              message.find(kTunStepDeadlineText) != std::string::npos)
      << message;
  const std::vector<std::string> phases = feedback_phases();
  const auto dns = std::find(phases.begin(), phases.end(), "tun_dns");
  ASSERT_NE(dns, phases.end());
  // The search begins at the DNS phase, because tun_route was also published on the way there.
  // Only a second one after tun_dns shows that the stage was published again.
  EXPECT_NE(std::find(dns, phases.end(), "tun_route"), phases.end());
}

TEST_F(TunStart, AnExitDuringTheRouteStepCancelsTheAcceptance) {
  prepare();
  // Set before the start, so the first route check is certain to block.
  net_.hold(Call::Route);
  auto starting = start_in_background();
  ASSERT_TRUE(eventually([this] { return net_.held_calls() >= 1; }));
  (void)app().session_resume().mark_exiting();
  // The reply is collected before net_.release(), so the exit has to end the start while the route
  // call is still blocked.
  const CommandReply refused = starting.get();
  net_.release();
  ASSERT_FALSE(refused);
  const json error = as_json(refused.error());
  EXPECT_EQ(error["stage"], "tun_cancelled") << error.dump();
  EXPECT_EQ(error["retryable"], false);
}

TEST_F(TunStart, AFinalRecheckPastItsLimitFailsTheStartAndSendsNoReport) {
  prepare(with_timing([](TunAcceptanceTiming& t) { t.final_recheck = 300ms; }));
  // The first adapter checks are over when a probe request arrives, so holding the calls from here
  // on catches the recheck after the probes. The start must then fail by its 300ms limit, as the
  // hold is lifted only after the reply.
  on_probe_ = [this] { net_.hold(Call::Alias); };
  expect_refusal(call("start_active_profile"), {"TUN_START_FAILED", "tun_route", true, std::string(kTunFinalRecheckTimeoutText)});
  net_.release();
  EXPECT_TRUE(events_named(events::kNetworkSafetyReport).empty());
}

TEST_F(TunStart, AStartHeldAtItsAdapterCheckLeavesTheTakeoverToBeConfirmed) {
  prepare();
  net_.hold(Call::Alias);
  auto starting = start_in_background();
  ASSERT_TRUE(eventually([this] { return net_.held_calls() >= 1; }));
  // Asked while the start is blocked on another thread, so the status command has to answer
  // without waiting for the acceptance to finish.
  EXPECT_EQ(network_label(), "TUN 接管待确认");
  net_.release();
  const CommandReply started = starting.get();
  ASSERT_TRUE(started) << started.error().dump();
  ASSERT_TRUE(app_->test_app().await_connection_verdict());
}

}  // namespace
}  // namespace brimvale::app
