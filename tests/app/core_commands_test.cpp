// The core's commands on a whole application: what the page is told about a core started through the
// runtime, one that ended by itself, its recent output, and the user's stop with what it leaves behind.

#include "app/commands/core.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "core/runtime.h"
#include "records/command_error.h"
#include "records/events.h"
#include "storage/config_mutation.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "support/fake_core_harness.h"
#include "support/faulty_file_system.h"
#include "support/installed_app_log.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"
#include "support/test_application.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

// Compared with whole log messages, so both constants must match the application's text exactly.
constexpr std::string_view kUserStopLine = "用户停止代理；下次启动应用时保持停止";
constexpr std::string_view kStopConflictLine = "操作失败：STATE_CONFLICT（state）";

// A configuration whose ports were free a moment ago.
std::string loopback_config(int mixed_port = fake_core::free_port()) {
  // The default argument is evaluated at each call, so two calls without a port each ask for a
  // fresh one.
  return fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: s\n", mixed_port,
                     fake_core::free_port());
}

// What the fake answers to "-v": the whole first line is the version the application reports.
std::string fake_version_line() {
  const fake_core::TempDir dir;
  const std::string out = fake_core::run_fake({"-v"}, dir.path()).out;
  // Without a newline find() gives npos and substr() keeps the whole output.
  return out.substr(0, out.find('\n'));
}

// A listening socket on a loopback port of the system's choice, held until the end of the test.
class TakenPort {
 public:
  // The zeroed address leaves the port at 0, which asks the system to choose one; getsockname then
  // tells which it was. The three calls must come in this order, since the port is unknown until
  // bind has run.
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    EXPECT_EQ(::listen(fd_, 1), 0) << errno;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket address holds the port in network byte order, so it is converted before being
    // used as a number.
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// An application whose core is the fake, found through MIHOMO_BIN, with a control file of the test's
// and a journal of every invocation, on a file system that can be made to fail. The application log
// is the test's own and outlives the application, whose core output may still arrive while it goes.
class CoreCommands : public ::testing::Test {
 protected:
  CoreCommands() {
    set_control(nlohmann::json::object());
    const std::string launcher = fake_core::fake_core_launcher((scripts_ / "control.json").string());
    fixture_->host().variables["MIHOMO_BIN"] = scripts_.write_script("bin/mihomo", launcher).string();
  }

  // Adds the journal path on each call, so a test passes only the keys it cares about and
  // invocations() still has a journal to read. The launcher holds the path of this file, so a
  // change applies to cores started afterwards.
  void set_control(nlohmann::json control) const {
    control["journal"] = (scripts_ / "journal.jsonl").string();
    (void)scripts_.write_file("control.json", control.dump());
  }

  Application& app() { return fixture_->app(); }

  // Goes straight to the runtime instead of the command table, so the test supplies the
  // configuration text itself and needs no profile.
  Result<RuntimeStatus> start(const std::string& config) {
    return core::start_core(app().core_runtime(), app().core_services(), config);
  }

  // The answer of a command expected to succeed.
  IpcValue ok(std::string_view command, std::string_view args = "{}") {
    const CommandReply reply = fixture_->call(command, args);
    EXPECT_TRUE(reply.has_value()) << command << ": " << reply.error().dump();
    return reply.value_or(IpcValue());
  }

  // Asks for 2000 lines, the largest answer runtime_logs gives, so that a line is not missed
  // because of the default of 300. All three fields must match on the same line.
  [[nodiscard]] bool ring_has(std::string_view level, std::string_view source, std::string_view message) {
    for (const IpcValue& line : ok("runtime_logs", R"({"limit":2000})")) {
      if (line["level"] == level && line["source"] == source && line["message"] == message) return true;
    }
    return false;
  }

  // The payloads of one event, in the order they were sent.
  [[nodiscard]] std::vector<IpcValue> events_named(std::string_view name) {
    std::vector<IpcValue> payloads;
    for (const auto& [event, payload] : fixture_->page().events()) {
      if (event == name) payloads.push_back(payload);
    }
    return payloads;
  }

  // The lines of the application log with this message, newest first.
  [[nodiscard]] std::vector<AppLogEntryView> logged(std::string_view message) {
    std::vector<AppLogEntryView> found;
    for (const AppLogEntryView& line : log_.lines()) {
      if (line.message == message) found.push_back(line);
    }
    return found;
  }

  // Reads the file through its own plain file system, so it shows what really reached the disk and
  // is not affected by faults added to disk_.
  [[nodiscard]] PersistentAppState stored_state() {
    platform::LinuxFileSystem fs;
    auto state = storage::load_persistent_state(fs, fixture_->data_folder());
    EXPECT_TRUE(state.has_value()) << state.error().text;
    return state.value_or(PersistentAppState{});
  }

  // Tests seed the values a user's stop does not leave, so that finding desired_running false and
  // clean_shutdown true afterwards proves the stop wrote them.
  void store_state(bool desired_running, bool clean_shutdown) {
    platform::LinuxFileSystem fs;
    ASSERT_TRUE(storage::update_persistent_state(fs, fixture_->data_folder(), [&](PersistentAppState& state) {
      state.desired_running = desired_running;
      state.clean_shutdown = clean_shutdown;
    }));
  }

  // Counts launches of the fake from its own journal; the comparison adds 1 or 0 for each entry.
  // Zero means the binary was not run at all, not merely that no core stayed up.
  [[nodiscard]] std::size_t invocations() const {
    std::size_t count = 0;
    for (const auto& entry : fake_core::read_journal((scripts_ / "journal.jsonl").string())) {
      count += entry["kind"] == "invocation";
    }
    return count;
  }

  test::InstalledAppLog log_;
  brimvale::testing::ScriptFolder scripts_;
  // Passes every call through until a test adds a fault.
  test::FaultyFileSystem disk_;
  // Optional so that a test can destroy the application early with reset(). It is the last member
  // because it uses the ones above: it is built after them and, when still present, destroyed
  // before them.
  std::optional<test::TestApplication> fixture_{std::in_place, ApplicationOptions{}, &disk_};
};

// Follows one core through its whole life: the status while running, a refused second start, then
// the stop with its answer, its events, its log line and the stored state.
TEST_F(CoreCommands, StartedCoreShowsInTheCommandsAndTheUserStopKeepsItStopped) {
  store_state(/*desired_running=*/true, /*clean_shutdown=*/false);
  auto started = start(loopback_config());
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(started->pid);
  // Kept aside because the status after the stop has a null pid, while the checks on the process
  // and on the log line still need it.
  const std::uint32_t pid = *started->pid;

  const IpcValue running = ok("runtime_status");
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["phase"], "running");
  EXPECT_EQ(running["pid"], pid);
  EXPECT_EQ(running["message"], "Mihomo 正在运行");
  EXPECT_EQ(running["binaryAvailable"], true);
  EXPECT_EQ(running["binaryPath"], fixture_->host().variables["MIHOMO_BIN"]);
  EXPECT_EQ(running["version"], fake_version_line());
  EXPECT_EQ(running["configPath"], (fixture_->data_folder() / "runtime" / "active.yaml").string());
  EXPECT_TRUE(running["startedAt"].is_string());
  EXPECT_TRUE(running["lastError"].is_null());
  const std::string started_line = fmt::format("Mihomo started with pid {}", pid);
  EXPECT_TRUE(ring_has("info", "runtime", started_line));

  // This configuration asks for fresh ports, so the conflict comes from the core already running
  // and not from a port it holds. The pid check that follows shows the first core was left alone.
  auto again = start(loopback_config());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::conflict("Mihomo 已经在运行"));
  EXPECT_EQ(ok("runtime_status")["pid"], pid);

  const IpcValue stopped = ok("stop_mihomo");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["phase"], "stopped");
  EXPECT_EQ(stopped["message"], "Mihomo 已停止");
  EXPECT_TRUE(stopped["pid"].is_null());
  EXPECT_TRUE(stopped["startedAt"].is_null());
  // The answer alone could be wrong about the process, so the pid itself is watched until it ends.
  EXPECT_TRUE(brimvale::testing::process_ends_within(static_cast<pid_t>(pid), 5s));
  EXPECT_TRUE(ring_has("info", "runtime", fmt::format("Mihomo stopped with pid {}", pid)));

  EXPECT_EQ(events_named(events::kProxyStopFinished), std::vector<IpcValue>{true});
  // The page saw the user take control away from any resumption before the stop.
  const auto published = events_named(events::kSessionResumeStatus);
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published[0]["message"], std::string(kManualControlText));
  const auto stop_lines = logged(kUserStopLine);
  ASSERT_EQ(stop_lines.size(), 1U);
  EXPECT_EQ(stop_lines[0].level, "info");
  EXPECT_EQ(stop_lines[0].source, "运行");
  const PersistentAppState state = stored_state();
  EXPECT_FALSE(state.desired_running);
  EXPECT_TRUE(state.clean_shutdown);
}

// With no core to end, the stop still goes its full way: the event carries true, the log line is
// written and both flags are stored.
TEST_F(CoreCommands, StopWithoutACoreStillKeepsTheNextStartStopped) {
  store_state(/*desired_running=*/true, /*clean_shutdown=*/false);
  const IpcValue stopped = ok("stop_mihomo");
  EXPECT_EQ(stopped["phase"], "stopped");
  EXPECT_EQ(events_named(events::kProxyStopFinished), std::vector<IpcValue>{true});
  EXPECT_EQ(logged(kUserStopLine).size(), 1U);
  const PersistentAppState state = stored_state();
  EXPECT_FALSE(state.desired_running);
  EXPECT_TRUE(state.clean_shutdown);
}

TEST_F(CoreCommands, TrayStopIsTheSameStopWithNobodyWaiting) {
  store_state(/*desired_running=*/true, /*clean_shutdown=*/false);
  auto started = start(loopback_config());
  ASSERT_TRUE(started) << started.error().text;
  app().handle_tray_menu(kTrayStop);
  // A tray item gives no reply to check, so the event marks the end of the stop. It is awaited
  // before the log and the stored state are read.
  EXPECT_TRUE(fake_core::eventually([&] { return !events_named(events::kProxyStopFinished).empty(); }));
  EXPECT_EQ(events_named(events::kProxyStopFinished), std::vector<IpcValue>{true});
  EXPECT_TRUE(brimvale::testing::process_ends_within(static_cast<pid_t>(*started->pid), 5s));
  EXPECT_EQ(logged(kUserStopLine).size(), 1U);
  EXPECT_FALSE(stored_state().desired_running);
}

TEST_F(CoreCommands, StopRefusedAtTheGateTellsThePageItFailed) {
  auto started = start(loopback_config());
  ASSERT_TRUE(started) << started.error().text;
  // Set after the start, so that the running core is there to be left alone and only the stop
  // meets the refusal.
  ASSERT_TRUE(app().session_resume().mark_exiting());
  const CommandReply refused = fixture_->call("stop_mihomo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            IpcValue(command_error_to_json_value(to_command_error(AppError::conflict(std::string(kAppExitingText))))));
  // Sent even though nothing was stopped, unlike the refusal for a held configuration lock, which
  // sends no event at all.
  EXPECT_EQ(events_named(events::kProxyStopFinished), std::vector<IpcValue>{false});
  EXPECT_EQ(logged(kStopConflictLine).size(), 1U);
  EXPECT_EQ(ok("runtime_status")["pid"], *started->pid);
}

TEST_F(CoreCommands, TakenMixedPortIsTheLastErrorAndNoCoreRuns) {
  // Holds the port for the whole test; if it were released earlier, the start could succeed.
  const TakenPort taken;
  auto refused = start(loopback_config(taken.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppError::Kind::Startup);
  // Only the beginning is fixed: for port 41000 the text must start with "mixed port 41000: ", and
  // whatever follows is left open.
  EXPECT_TRUE(refused.error().text.starts_with(fmt::format("mixed port {}: ", taken.port()))) << refused.error().text;

  const IpcValue status = ok("runtime_status");
  // A core that never ran did not crash: it stays stopped, the refusal kept as the last error.
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["phase"], "stopped");
  EXPECT_EQ(status["lastError"], refused.error().text);
  EXPECT_EQ(status["message"], "Mihomo 已停止");
  EXPECT_TRUE(status["pid"].is_null());
  // The port is checked before the binary is launched, so the journal has no invocation.
  EXPECT_EQ(invocations(), 0U);
}

// Each case makes the fake end by itself, once with an exit code and once by a signal, and expects
// the same text in the status, the recent output and the application log.
TEST_F(CoreCommands, CoreEndingByItselfIsCrashedOnTheNextStatus) {
  struct Case {
    nlohmann::json exit;
    std::string last_error;
  };
  const Case cases[] = {
      {{{"afterMs", 300}, {"code", 1}}, "Mihomo exited with exit code: 1"},
      {{{"afterMs", 300}, {"signal", "SIGSEGV"}}, "Mihomo exited with signal: 11 (SIGSEGV)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_error);
    // Written before the start because the fake must find its ending in the control file. The
    // delay of 300 ms lets the start succeed first.
    set_control({{"exit", c.exit}});
    // A crashed core may be started again, so the cases follow one another.
    auto started = start(loopback_config());
    ASSERT_TRUE(started) << started.error().text;
    // Declared outside the lambda so that the checks below look at the very answer that first said
    // "crashed".
    IpcValue status;
    ASSERT_TRUE(fake_core::eventually([&] {
      status = ok("runtime_status");
      return status["phase"] == "crashed";
    }));
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["lastError"], c.last_error);
    EXPECT_EQ(status["message"], c.last_error);
    EXPECT_TRUE(status["pid"].is_null());
    EXPECT_TRUE(status["startedAt"].is_string());  // only a stop clears it
    EXPECT_TRUE(ring_has("error", "runtime", c.last_error));
    const auto lines = logged(c.last_error);
    // Several status calls may have been made while polling, yet the crash is logged once. The two
    // cases have different texts, so the first one's line is not counted in the second.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].source, "运行");
  }
}

TEST_F(CoreCommands, RuntimeLogsAnswerTheNewestLinesOldestFirstAndClearEmptiesThem) {
  // 2100 lines are 100 more than the largest answer, so the upper bound shows in the case that
  // asks for 5000.
  for (int i = 0; i < 2100; ++i) core::push_core_log(app().core_runtime(), "info", "stdout", fmt::format("line {}", i));
  struct Case {
    std::string_view args;
    std::size_t count;
  };
  // No limit and a null one both mean 300, 0 is raised to 1 and 5000 is cut to 2000.
  const Case cases[] = {
      {"{}", 300}, {R"({"limit":null})", 300}, {R"({"limit":5})", 5}, {R"({"limit":0})", 1}, {R"({"limit":5000})", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const IpcValue lines = ok("runtime_logs", c.args);
    ASSERT_TRUE(lines.is_array());
    ASSERT_EQ(lines.size(), c.count);
    EXPECT_EQ(lines.front()["message"], fmt::format("line {}", 2100 - c.count));
    EXPECT_EQ(lines.back()["message"], "line 2099");
  }
  const IpcValue newest = ok("runtime_logs", R"({"limit":1})")[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : newest.items()) keys.push_back(key);
  // The expected order is not alphabetical, so this also checks that the answer keeps its fields
  // in the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "source", "message"}));
  EXPECT_TRUE(newest["timestamp"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(newest["level"], "info");
  EXPECT_EQ(newest["source"], "stdout");

  EXPECT_EQ(ok("clear_runtime_logs"), IpcValue(nullptr));
  // An emptied buffer answers an empty array, not null, so the page can go through it as usual.
  EXPECT_EQ(ok("runtime_logs"), IpcValue::array());
}

TEST_F(CoreCommands, StopWhileAnotherChangeHoldsTheLockIsRefusedAndTheCoreRunsOn) {
  store_state(/*desired_running=*/true, /*clean_shutdown=*/false);
  auto started = start(loopback_config());
  ASSERT_TRUE(started) << started.error().text;
  // The lease lives until the end of the test, so the stop below finds the lock held. It is taken
  // after the start to leave the start out of the conflict.
  auto lease = app().configuration_mutation_guard().try_acquire();
  ASSERT_TRUE(lease);

  const CommandReply refused = fixture_->call("stop_mihomo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            IpcValue(command_error_to_json_value(to_command_error(AppError::conflict(std::string(kConfigMutationBusyText))))));
  const auto lines = logged(kStopConflictLine);
  // The refusal is reported a single time: one line, with a count of 1.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].count, 1U);
  // A stop refused for the lock has not begun, so the page gets no finished event, not even one
  // with false, and the stored wish to run stays as it was.
  EXPECT_TRUE(events_named(events::kProxyStopFinished).empty());
  EXPECT_TRUE(logged(kUserStopLine).empty());
  EXPECT_EQ(ok("runtime_status")["pid"], *started->pid);
  EXPECT_TRUE(stored_state().desired_running);
}

TEST_F(CoreCommands, AnApplicationGoingAwayTakesItsRunningCoreWithIt) {
  auto started = start(loopback_config());
  ASSERT_TRUE(started) << started.error().text;
  // Destroys the application alone; the log, the scripts and the disk remain. No helper that goes
  // through fixture_ may be used after this.
  fixture_.reset();
  EXPECT_TRUE(brimvale::testing::process_ends_within(static_cast<pid_t>(*started->pid), 5s));
}

// The stop stores its intent before it touches the core, so when that write fails the same core is
// still running and the state file is unchanged.
TEST_F(CoreCommands, StopWhoseIntentCannotBeStoredChangesNothing) {
  store_state(/*desired_running=*/true, /*clean_shutdown=*/true);
  auto started = start(loopback_config());
  ASSERT_TRUE(started) << started.error().text;
  const std::filesystem::path state_file = fixture_->data_folder() / "state.json";
  // Read after the start, so that anything the start itself wrote is part of the baseline and only
  // the stop can make a difference.
  const std::string before = test::read_bytes(state_file);
  // Only the first replacement of state.json fails: a later write of the stop would go through.
  disk_.add_fault({.step = test::FsStep::Rename, .error = ENOSPC, .path_suffix = "state.json"});

  const CommandReply refused = fixture_->call("stop_mihomo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()["code"], "IO_ERROR");
  EXPECT_EQ(logged("操作失败：IO_ERROR（storage）").size(), 1U);
  // Unlike a stop refused for the lock, this one had begun, so the page is told that it ended
  // without success.
  EXPECT_EQ(events_named(events::kProxyStopFinished), std::vector<IpcValue>{false});
  EXPECT_TRUE(logged(kUserStopLine).empty());
  EXPECT_EQ(ok("runtime_status")["pid"], *started->pid);
  // Compares the raw bytes, so even a rewrite that kept the two flags but changed something else
  // would be noticed.
  EXPECT_EQ(test::read_bytes(state_file), before);
}

}  // namespace
}  // namespace brimvale::app
