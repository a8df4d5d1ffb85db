/*
 * Starts, inspects and stops a fake core through the runtime's free functions, then checks what
 * each path leaves behind: the returned status, the log ring, the application log, files and live
 * processes. Tests build their own CoreBench and pass its runtime and services to each call, so no
 * run is shared between tests. What a start or stop returns is checked at once, while core output
 * and unprompted exits arrive later and are polled with eventually. The killed-owner tests fork a
 * process to own the bench, receive process ids through files and then kill that process.
 */
#include "core/runtime.h"

#include <csignal>
#include <fstream>
#include <string>
#include <iterator>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime_support.h"
#include "support/fake_core_harness.h"
#include "support/script_folder.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using testing::AppLogLine;
using testing::CoreBench;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Needs an exact match of all three fields within one entry, so a line with the right text but the
// wrong level or source does not count. Callers that want only part of a message search the ring
// themselves.
bool ring_has(MihomoRuntime& runtime, std::string_view level, std::string_view source, const std::string& message) {
  for (const auto& entry : recent_core_logs(runtime, kCoreLogCapacity)) {
    if (entry.level == level && entry.source == source && entry.message == message) return true;
  }
  return false;
}

TEST(CoreRuntimeTest, StartRunsTheCoreOnceAndStopEndsIt) {
  CoreBench bench;
  const std::string config = CoreBench::config();
  auto started = start_core(bench.runtime(), bench.services(), config);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->phase, CoreRunState::Running);
  EXPECT_EQ(started->state, "running");
  EXPECT_EQ(started->message, "Mihomo 正在运行");
  ASSERT_TRUE(started->pid);
  // Copied out because the status after the stop no longer carries a pid, while the checks after
  // the stop still need to name this process.
  const std::uint32_t pid = *started->pid;
  EXPECT_EQ(started->config_path, (bench.runtime_folder() / "active.yaml").string());
  EXPECT_TRUE(started->started_at);
  EXPECT_EQ(started->last_error, std::nullopt);
  EXPECT_TRUE(started->binary_available);
  const std::string started_line = "Mihomo started with pid " + std::to_string(pid);
  EXPECT_TRUE(ring_has(bench.runtime(), "info", "runtime", started_line));
  EXPECT_THAT(bench.app_log(), Contains(AppLogLine{AppLogLevel::Info, AppLogSource::Runtime, started_line}));
  struct stat info {};
  ASSERT_EQ(::stat((bench.runtime_folder() / "active.yaml").c_str(), &info), 0);
  // The configuration holds the controller's secret, so only the owner may read or write it. The
  // mask 0777 drops the file type bits, and the equality also fails if group or others gain a
  // single permission.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const auto identity = core_run_identity(bench.runtime());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, pid);

  // The core's own output reaches the ring.
  EXPECT_TRUE(fake_core::eventually([&] {
    for (const auto& entry : recent_core_logs(bench.runtime(), 2000))
      if (entry.source == "stdout" && entry.message.find("RESTful API listening") != std::string::npos) return true;
    return false;
  }));

  // A second start while one is running must be refused without side effects. The status read
  // afterwards still shows the first pid, which proves that the running core was neither replaced
  // nor forgotten.
  auto again = start_core(bench.runtime(), bench.services(), config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::conflict("Mihomo 已经在运行"));
  EXPECT_EQ(build_runtime_status(bench.runtime(), bench.services()).pid, pid);

  auto stopped = stop_core_process(bench.runtime(), bench.services());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, CoreRunState::Stopped);
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_EQ(stopped->message, "Mihomo 已停止");
  EXPECT_EQ(stopped->pid, std::nullopt);
  EXPECT_EQ(stopped->started_at, std::nullopt);
  EXPECT_TRUE(ring_has(bench.runtime(), "info", "runtime", "Mihomo stopped with pid " + std::to_string(pid)));
  // The stopped status alone would not prove that the process is gone, so the operating system is
  // asked about the pid itself.
  EXPECT_TRUE(brimvale::testing::process_ends_within(static_cast<pid_t>(pid), 2s));
  EXPECT_EQ(core_run_identity(bench.runtime()), std::nullopt);

  // A stop with nothing running succeeds too.
  auto idle = stop_core_process(bench.runtime(), bench.services());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->phase, CoreRunState::Stopped);
}

TEST(CoreRuntimeTest, EveryRunOfTheCoreHasItsHomeAsWorkingFolder) {
  CoreBench bench;
  // Must come before the first start, since it swaps the binary the host names. The recording
  // script ends in exec, so the fake core takes over the script's process and keeps its pid.
  const std::filesystem::path runs = bench.record_runs();
  ASSERT_TRUE(start_core(bench.runtime(), bench.services(), CoreBench::config()));
  // The log holds working folders with links resolved, so the expected path is resolved too.
  // canonical fails on a path that does not exist, and the bench creates only the data folder, so
  // this has to follow the start that fills the runtime folder.
  const std::string home = std::filesystem::canonical(bench.runtime_folder()).string();
  // The newline is part of the search text so that a folder whose path merely begins with the
  // home, such as home plus a suffix, does not match.
  const auto ran = [&](const std::string& line) {
    return fake_core::read_file(runs.string()).find(line + "\n") != std::string::npos;
  };
  // The -t run is over by the time the start returns and can be checked directly. The -d run is
  // the lasting one, and the start may return before its script has written the line, so that
  // check polls.
  EXPECT_TRUE(ran("-t " + home));
  EXPECT_TRUE(fake_core::eventually([&] { return ran("-d " + home); })) << fake_core::read_file(runs.string());
  ASSERT_TRUE(stop_core_process(bench.runtime(), bench.services()));

  // The version probe runs in the home it is given.
  const auto binary = find_core_binary(bench.services().host, std::nullopt);
  ASSERT_TRUE(binary);
  // A cache of its own is used because the bench's cache is built without a probe folder. The
  // script logs before it hands over to the fake core, so the line is on disk once a version has
  // come back.
  CoreVersionCache versions(bench.runner(), system_clock(),
                            {.probe_folder = [&] { return std::optional(bench.runtime_folder()); }});
  EXPECT_TRUE(versions.version_with_cache(*binary));
  EXPECT_TRUE(ran("-v " + home)) << fake_core::read_file(runs.string());
}

TEST(CoreRuntimeTest, FreshRuntimeReportsStoppedWithOrWithoutBinary) {
  CoreBench bench;
  const RuntimeStatus found = build_runtime_status(bench.runtime(), bench.services());
  EXPECT_EQ(found.phase, CoreRunState::Stopped);
  EXPECT_EQ(found.message, "Mihomo 已停止");
  EXPECT_EQ(found.pid, std::nullopt);

  testing::FakeHost empty;
  // Same runtime, but services whose host names no binary. Availability therefore follows the
  // services passed to the call and not anything the runtime remembers from the earlier status.
  const CoreServices nowhere{empty, std::nullopt, bench.runner(), bench.services().versions,
                             bench.services().fs, bench.services().runtime_folder};
  const RuntimeStatus missing = build_runtime_status(bench.runtime(), nowhere);
  EXPECT_FALSE(missing.binary_available);
  EXPECT_EQ(missing.binary_path, std::nullopt);
  EXPECT_EQ(missing.message, "未找到 Mihomo sidecar");
  auto start = start_core(bench.runtime(), nowhere, CoreBench::config());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), AppError::runtime("未找到 Mihomo sidecar"));
}

TEST(CoreRuntimeTest, TakenPortFailsTheStartBeforeAnyProcessAndTheCoreStaysStopped) {
  CoreBench bench;
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one at bind.
  // getsockname then writes the chosen port back, in network byte order, hence ntohs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // The holder stays open across the whole call so that the port is really taken, and is closed
  // before the assertions so that a failing one cannot leave it open.
  auto start = start_core(bench.runtime(), bench.services(), CoreBench::config(port));
  ::close(holder);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind, AppError::Kind::Startup);
  EXPECT_EQ(start.error().startup_reason, StartupFailure::PortInUse);
  EXPECT_THAT(start.error().text, StartsWith("mixed port " + std::to_string(port) + ": "));
  const RuntimeStatus status = build_runtime_status(bench.runtime(), bench.services());
  // Unlike a refused configuration, a taken port leaves the phase Stopped and not Crashed, yet the
  // reason is kept as the last error. The empty runner log below shows that no process was
  // involved.
  EXPECT_EQ(status.phase, CoreRunState::Stopped);
  EXPECT_EQ(status.last_error, start.error().text);
  EXPECT_TRUE(bench.runner_lines().empty());
}

TEST(CoreRuntimeTest, RefusedConfigurationsLeaveTheRunCrashed) {
  struct Case {
    std::string name;
    std::string config;
    AppError::Kind kind;
    std::string text_part;
  };
  const std::vector<Case> cases = {
      {"not yaml", "mixed-port: [1, 2\n", AppError::Kind::Config, ""},
      {"not a mapping", "- a\n- b\n", AppError::Kind::Config, "配置根节点必须是 YAML 对象"},
      {"refused by the core", "mixed-port: 0\nproxies:\n  - {name: a}\n", AppError::Kind::Config, "missing type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each case, so a Crashed phase can only come from that case's own start.
    CoreBench bench;
    auto start = start_core(bench.runtime(), bench.services(), c.config);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind, c.kind);
    EXPECT_THAT(start.error().text, HasSubstr(c.text_part));
    EXPECT_EQ(build_runtime_status(bench.runtime(), bench.services()).phase, CoreRunState::Crashed);
  }
}

TEST(CoreRuntimeTest, CoreEndingByItselfShowsAsCrashed) {
  struct Case {
    nlohmann::json exit;
    std::string last_error;
  };
  // The delay lets the start succeed first, so the exit is met by a running core and not by the
  // start itself. One case ends with a code and the other with a signal, because the two are
  // worded differently.
  const std::vector<Case> cases = {
      {{{"afterMs", 300}, {"code", 1}}, "Mihomo exited with exit code: 1"},
      {{{"afterMs", 300}, {"signal", "SIGSEGV"}}, "Mihomo exited with signal: 11 (SIGSEGV)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_error);
    CoreBench bench(nlohmann::json{{"exit", c.exit}});
    ASSERT_TRUE(start_core(bench.runtime(), bench.services(), CoreBench::config()));
    RuntimeStatus status;
    // The status is assigned inside the poll, so the checks below look at the very snapshot that
    // first showed Crashed.
    ASSERT_TRUE(fake_core::eventually([&] {
      status = build_runtime_status(bench.runtime(), bench.services());
      return status.phase == CoreRunState::Crashed;
    }));
    // The state text is the same for a crash and a clean stop. Only the phase and the last error
    // tell them apart.
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(status.pid, std::nullopt);
    EXPECT_EQ(status.last_error, c.last_error);
    EXPECT_EQ(status.message, c.last_error);
    EXPECT_TRUE(ring_has(bench.runtime(), "error", "runtime", c.last_error));
    EXPECT_THAT(bench.app_log(), Contains(AppLogLine{AppLogLevel::Error, AppLogSource::Runtime, c.last_error}));
    // The line is written once, not on every read.
    (void)build_runtime_status(bench.runtime(), bench.services());
    int lines = 0;
    for (const auto& entry : recent_core_logs(bench.runtime(), 2000)) lines += entry.message == c.last_error;
    EXPECT_EQ(lines, 1);
    // A crashed core may be started again.
    auto restarted = start_core(bench.runtime(), bench.services(), CoreBench::config());
    ASSERT_TRUE(restarted) << restarted.error().text;
    EXPECT_EQ(restarted->last_error, std::nullopt);
  }
}

TEST(CoreRuntimeTest, InvalidTextOnStderrDoesNotStopTheOutput) {
  CoreBench bench(nlohmann::json{{"startup", {{"stderrBase64", "YmFkIP8gYnl0ZQphZnRlcndhcmRzCg=="}}}});  // "bad \xff byte\nafterwards\n"
  auto started = start_core(bench.runtime(), bench.services(), CoreBench::config());
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE(fake_core::eventually([&] {
    // The byte 0xFF can never occur in UTF-8, so it must arrive as U+FFFD, whose UTF-8 form is EF
    // BF BD. The second line proves that reading went on past the bad byte.
    return ring_has(bench.runtime(), "info", "stderr", "bad \xEF\xBF\xBD byte") &&
           ring_has(bench.runtime(), "info", "stderr", "afterwards");
  }));
  EXPECT_TRUE(fake_core::eventually([&] {
    for (const auto& entry : recent_core_logs(bench.runtime(), 2000))
      if (entry.source == "stdout" && entry.message.find("RESTful API listening") != std::string::npos) return true;
    return false;
  }));
  // Gives a late failure time to surface, since a status read straight after the output could
  // still say Running.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(build_runtime_status(bench.runtime(), bench.services()).phase, CoreRunState::Running);
}

TEST(CoreRuntimeTest, PoisonedLocksFailWithTheirLabel) {
  {
    CoreBench bench;
    bench.runtime().damage_lock_for_test(RuntimeLock::Phase);
    // Reading the status has no error to return, so a damaged phase lock shows as Crashed there,
    // while the start reports the label of the lock.
    EXPECT_EQ(build_runtime_status(bench.runtime(), bench.services()).phase, CoreRunState::Crashed);
    auto start = start_core(bench.runtime(), bench.services(), CoreBench::config());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), AppError::runtime("phase state lock poisoned"));
  }
  {
    CoreBench bench;
    bench.runtime().damage_lock_for_test(RuntimeLock::Child);
    auto stop = stop_core_process(bench.runtime(), bench.services());
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), AppError::runtime("child state lock poisoned"));
  }
}

TEST(CoreRuntimeTest, UserStopRecordsTheIntentFirst) {
  CoreBench bench;
  ASSERT_TRUE(start_core(bench.runtime(), bench.services(), CoreBench::config()));
  // When the intent cannot be recorded, the stop is abandoned and the core keeps running. The
  // second call then stops that same core, so the order of the two calls matters.
  auto refused = stop_core_at_user_request(bench.runtime(), bench.services(),
                                           [] -> Result<void> { return fail(AppError::io("disk full")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(build_runtime_status(bench.runtime(), bench.services()).phase, CoreRunState::Running);

  bool recorded = false;
  auto stopped = stop_core_at_user_request(bench.runtime(), bench.services(), [&]() -> Result<void> {
    recorded = true;
    return {};
  });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(stopped->phase, CoreRunState::Stopped);
  EXPECT_THAT(bench.app_log(), Contains(AppLogLine{AppLogLevel::Info, AppLogSource::Runtime,
                                                   "用户停止代理；下次启动应用时保持停止"}));
}

// The owner is killed outright: neither the core nor what it started may survive it.
void kill_owner_and_check(bool grandchild_must_end) {
  brimvale::testing::ScriptFolder pids;
  const std::string core_pid_file = (pids / "core.pid").string();
  const std::string grandchild_file = (pids / "grandchild.pid").string();
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    {
      // Built after the fork, so the core belongs to the child process and not to the test. The
      // child then pauses forever, so no destructor gets to stop the core and SIGKILL is the only
      // end it meets.
      CoreBench bench(nlohmann::json{{"grandchild", {{"pidFile", grandchild_file}}}});
      auto started = start_core(bench.runtime(), bench.services(), CoreBench::config());
      if (!started) std::_Exit(1);
      // The temporary stream closes at the end of this statement, so the pid is fully written
      // before the rename. The rename is atomic, so the waiting test never reads half a number.
      std::ofstream(core_pid_file + ".tmp") << *started->pid << "\n";
      std::rename((core_pid_file + ".tmp").c_str(), core_pid_file.c_str());
      while (true) ::pause();
    }
  }
  auto read_pid = [](const std::string& file) -> pid_t {
    std::ifstream in(file);
    long value = 0;
    return in >> value ? static_cast<pid_t>(value) : 0;
  };
  ASSERT_TRUE(fake_core::eventually([&] { return read_pid(core_pid_file) > 0 && read_pid(grandchild_file) > 0; }, 15s));
  const pid_t core = read_pid(core_pid_file);
  const pid_t grandchild = read_pid(grandchild_file);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(brimvale::testing::process_ends_within(core, 5s));
  // Without the demand on the grandchild, its survival is no failure, but a survivor is killed
  // here so that it does not linger after the test.
  if (grandchild_must_end) {
    EXPECT_TRUE(brimvale::testing::process_ends_within(grandchild, 5s));
  } else if (!brimvale::testing::process_ends_within(grandchild, 1s)) {
    ::kill(grandchild, SIGKILL);
  }
}

TEST(CoreRuntimeTest, CoreDoesNotOutliveAKilledOwner) { kill_owner_and_check(false); }

// The core dies with its owner through its own death signal; what the core started dies through the
// group's keeper.
TEST(CoreRuntimeTest, NothingOfTheGroupOutlivesAKilledOwner) { kill_owner_and_check(true); }

// The parent and the session of `pid` from /proc; zeros when it cannot be read.
struct Lineage {
  pid_t parent = 0;
  pid_t session = 0;
};

Lineage lineage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or a closing one, so the
  // last is taken. From "42 (a) b) S 7 42 42" this leaves "S 7 42 42": state S, parent 7, group
  // 42, session 42.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  long parent = 0;
  long group = 0;
  long session = 0;
  if (!(fields >> state >> parent >> group >> session)) return {};
  return {static_cast<pid_t>(parent), static_cast<pid_t>(session)};
}

pid_t read_pid_file(const std::string& file) {
  std::ifstream in(file);
  long value = 0;
  return in >> value ? static_cast<pid_t>(value) : 0;
}

// The running core's own grandchild (the version probe's core starts one too), once it has left the
// core's group and session.
pid_t wait_for_setsid_grandchild(const std::string& file, pid_t core) {
  pid_t found = 0;
  const bool seen = fake_core::eventually(
      [&] {
        found = read_pid_file(file);
        const Lineage lineage = lineage_of(found);
        // The parent check rejects the probe's grandchild, which may have written the same file.
        // The session check waits for setsid to take effect, since until then the inherited
        // session is the test's own. Session 0 means /proc could not be read.
        return found > 0 && lineage.parent == core && lineage.session != ::getsid(0) && lineage.session != 0;
      },
      15s);
  // On a timeout the last pid read may belong to the wrong process, so 0 is returned in its place.
  return seen ? found : 0;
}

nlohmann::json setsid_grandchild(const std::string& pid_file) {
  return {{"grandchild", {{"pidFile", pid_file}, {"setsid", true}}}};
}

// What the core starts outside its group and session does not outlive a stop, run after run.
TEST(CoreRuntimeTest, NoDescendantOutsideTheGroupOutlivesAStop) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    brimvale::testing::ScriptFolder pids;
    const std::string grandchild_file = (pids / "grandchild.pid").string();
    CoreBench bench(setsid_grandchild(grandchild_file));
    auto started = start_core(bench.runtime(), bench.services(), CoreBench::config());
    ASSERT_TRUE(started) << started.error().text;
    // The stop must wait until the grandchild has left the group. Stopped earlier, it could end
    // together with the group and the test would prove nothing about descendants outside it.
    const pid_t grandchild = wait_for_setsid_grandchild(grandchild_file, static_cast<pid_t>(*started->pid));
    ASSERT_GT(grandchild, 0);

    ASSERT_TRUE(stop_core_process(bench.runtime(), bench.services()));
    EXPECT_TRUE(brimvale::testing::process_ends_within(grandchild, 5s));
  }
}

// Nor does it outlive an owner killed outright, run after run.
TEST(CoreRuntimeTest, NoDescendantOutsideTheGroupOutlivesAKilledOwner) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    brimvale::testing::ScriptFolder pids;
    const std::string core_pid_file = (pids / "core.pid").string();
    const std::string grandchild_file = (pids / "grandchild.pid").string();
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      CoreBench bench(setsid_grandchild(grandchild_file));
      auto started = start_core(bench.runtime(), bench.services(), CoreBench::config());
      if (!started) std::_Exit(1);
      std::ofstream(core_pid_file + ".tmp") << *started->pid << "\n";
      std::rename((core_pid_file + ".tmp").c_str(), core_pid_file.c_str());
      while (true) ::pause();
    }
    // The core's pid is needed first, because the wait for the grandchild recognises it by its
    // parent.
    ASSERT_TRUE(fake_core::eventually([&] { return read_pid_file(core_pid_file) > 0; }, 15s));
    const pid_t grandchild = wait_for_setsid_grandchild(grandchild_file, read_pid_file(core_pid_file));
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    // Checked only after the owner is killed and reaped, so a grandchild that never appeared does
    // not leave the owner paused forever.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(brimvale::testing::process_ends_within(grandchild, 5s));
  }
}

}  // namespace
}  // namespace brimvale::core
