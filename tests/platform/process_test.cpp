#include "platform/process.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_environment.h"
#include "support/script_folder.h"

namespace brimvale::platform {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::brimvale::testing::process_ends_within;
using ::brimvale::testing::ScriptFolder;

constexpr milliseconds kGenerous{10'000};

std::string read_all(UniqueFd fd) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

ExitStatus code(std::uint32_t value) { return {value}; }
ExitStatus signal_status(int number) { return {ExitStatus::Signal{number}}; }

ProcessCommand shell(std::string script, std::vector<std::string> arguments = {}) {
  std::vector<std::string> all = {"-c", std::move(script), "sh"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return {"/bin/sh", std::move(all)};
}

// Every process in /proc (zombies included) whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read is simply not counted (the read fails
    // with ESRCH, which the stream would otherwise throw).
    std::string stat;
    if (const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[1024];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (got > 0) stat.assign(buffer, static_cast<std::size_t>(got));
    }
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group) members.push_back(std::stoi(name));
  }
  return members;
}

bool group_gone_within(pid_t group, milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!group_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds{10});
  }
  return true;
}

// The session of `pid` from /proc, or 0 when it cannot be read.
pid_t session_of(pid_t pid) {
  std::string stat;
  if (const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got > 0) stat.assign(buffer, static_cast<std::size_t>(got));
  }
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  long parent = 0;
  long pgrp = 0;
  long session = 0;
  if (!(fields >> state >> parent >> pgrp >> session)) return 0;
  return static_cast<pid_t>(session);
}

// Waits until `pid` has left the session of this test, and with it the child's group (setsid).
bool left_our_session_within(pid_t pid, milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (session_of(pid) == 0 || session_of(pid) == ::getsid(0)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds{5});
  }
  return true;
}

// The first line the child writes, as a pid.
pid_t read_pid_line(const UniqueFd& out) {
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  return static_cast<pid_t>(std::atoi(line.c_str()));
}

// A child whose own child leaves its group and session and prints its pid: directly, and as a daemon
// whose parent is gone at once.
const std::string kSetsidGrandchild = "setsid sleep 30 & echo $!; wait";
const std::string kDaemonGrandchild = "(setsid sh -c 'sleep 30 & echo $!' &); sleep 30";

class ProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessRunnerTest()
      : runner_({.lifecycle_word = [this] { return read_word(); },
                 .log = [this](RunnerLogLevel, std::string_view text) { record(text); },
                 .session_ending = [this] { return session_ending(); }}) {}

  struct Finished {
    std::string out;
    std::string err;
    ExitStatus status;
  };

  // Runs `command` to its end with both outputs collected.
  Finished run_to_end(const ProcessCommand& command) {
    auto child = runner_.spawn_in_job(command, std::nullopt, ProcessPurpose::Runtime);
    EXPECT_TRUE(child.has_value()) << child.error().text;
    if (!child) return {};
    auto err = std::async(std::launch::async, read_all, child->take_stderr());
    std::string out = read_all(child->take_stdout());
    auto status = wait_process_exit(*child, kGenerous);
    EXPECT_TRUE(status.has_value() && status->has_value());
    return {out, err.get(), status && *status ? **status : ExitStatus{}};
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  virtual bool session_ending() { return session_ending_.load(); }

  // The runner's read of the lifecycle word; read number `new_generation_at_read_` finds a new one.
  std::uint64_t read_word() {
    if (word_reads_.fetch_add(1) + 1 == new_generation_at_read_.load()) word_ = 8;
    return word_.load();
  }

  std::atomic<std::uint64_t> word_{0};
  std::atomic<int> word_reads_{0};
  std::atomic<int> new_generation_at_read_{0};
  std::atomic<bool> session_ending_{false};
  ScriptFolder folder_;
  ProcessRunner runner_;

 private:
  void record(std::string_view text) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(text);
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ProcessRunnerTest, ReportsOutputAndHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    ExitStatus status;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", code(0)},
      {"printf partial; exit 3", "partial", "", code(3)},
      {"exit 255", "", "", code(255)},
      {"echo before; kill -TERM $$", "before\n", "", signal_status(SIGTERM)},
      {"kill -KILL $$", "", "", signal_status(SIGKILL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Finished finished = run_to_end(shell(c.script));
    EXPECT_EQ(finished.out, c.out);
    EXPECT_EQ(finished.err, c.err);
    EXPECT_EQ(finished.status, c.status);
  }
}

TEST(ExitStatusText, NamesCodesAndSignals) {
  struct Case {
    ExitStatus status;
    std::string text;
    bool succeeded;
  };
  const Case cases[] = {
      {code(0), "exit code: 0", true},
      {code(1), "exit code: 1", false},
      {code(2147483647), "exit code: 2147483647", false},
      {code(3221225477), "exit code: 0xc0000005", false},
      {signal_status(SIGKILL), "signal: 9 (SIGKILL)", false},
      {signal_status(SIGSEGV), "signal: 11 (SIGSEGV)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status_text(c.status), c.text);
    EXPECT_EQ(c.status.succeeded(), c.succeeded) << c.text;
  }
}

TEST_F(ProcessRunnerTest, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> arguments = {"with space", "quote\"inside", "back\\slash\\\"quote", "trailing\\",
                                              "", "路径 文件", "$HOME", "*"};
  const Finished finished = run_to_end(shell("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", arguments));
  std::string expected;
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(finished.out, expected);
}

TEST_F(ProcessRunnerTest, ChildReadsNullInputAndInheritsOnlyTheStandardStreams) {
  // Descriptors of ours that a careless spawn would hand down: one without close-on-exec, one pipe.
  UniqueFd plain(::open("/dev/null", O_RDONLY));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd pipe_read(fds[0]);
  UniqueFd pipe_write(fds[1]);
  ASSERT_TRUE(plain.valid());

  const Finished finished =
      run_to_end(shell("readlink /proc/$$/fd/0; cat; ls /proc/$$/fd"));
  // A pipeline would show the shell's own pipe while it sets it up, so the listing goes out plain.
  EXPECT_EQ(finished.out, "/dev/null\n0\n1\n2\n");
}

TEST_F(ProcessRunnerTest, OutputFileReceivesBothStreams) {
  const auto path = folder_ / "output.log";
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  auto child = runner_.spawn_in_job(shell("echo one; echo two >&2; echo three"), file.get(), ProcessPurpose::Validation);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_FALSE(child->take_stdout().valid());
  EXPECT_FALSE(child->take_stderr().valid());
  auto status = wait_process_exit(*child, kGenerous);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, code(0));
  EXPECT_EQ(folder_.read("output.log"), "one\ntwo\nthree\n");
}

TEST_F(ProcessRunnerTest, EnvironmentChangesAndWorkingFolderApply) {
  const auto work = folder_ / "work";
  std::filesystem::create_directories(work);
  ProcessCommand command = shell("echo \"${BRIMVALE_PROBE-unset}:${HOME-unset}\"; pwd");
  command.environment = {{"BRIMVALE_PROBE", "set"}, {"HOME", std::nullopt}};
  command.working_folder = work;
  const Finished finished = run_to_end(command);
  EXPECT_EQ(finished.out, "set:unset\n" + std::filesystem::canonical(work).string() + "\n");
}

// A core reads its overrides (every CLASH_ name) and the switch that turns its path checks off from
// the environment; none may reach it from the application's, whatever their case. The user's other
// switches of the core do, and a variable the application set for itself does not.
TEST_F(ProcessRunnerTest, CoresStartWithoutTheirOverridesAndTheApplicationsOwnVariables) {
  struct Variable {
    const char* name;
    bool given;
  };
  const Variable variables[] = {
      {"CLASH_OVERRIDE_EXTERNAL_CONTROLLER", false}, {"CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", false},
      {"CLASH_CONFIG_STRING", false},                {"Clash_Override_Secret", false},
      {"SKIP_SAFE_PATH_CHECK", false},               {"BRIMVALE_OWN_PROBE", false},
      {"SAFE_PATHS", true},                          {"DISABLE_SYSTEM_CA", true},
      {"BRIMVALE_CLASH_PROBE", true},
  };
  for (const Variable& variable : variables) ASSERT_EQ(::setenv(variable.name, "probe", 1), 0);
  keep_from_children("BRIMVALE_OWN_PROBE");
  const Finished finished = run_to_end(shell("env"));
  for (const Variable& variable : variables) {
    EXPECT_EQ(finished.out.find(std::string("\n") + variable.name + "=probe\n") != std::string::npos ||
                  finished.out.starts_with(std::string(variable.name) + "=probe\n"),
              variable.given)
        << variable.name;
    ::unsetenv(variable.name);
  }
  EXPECT_THAT(finished.out, HasSubstr("PATH="));
}

TEST_F(ProcessRunnerTest, UnstartableCommandsFailWithTheirReason) {
  struct Case {
    ProcessCommand command;
    ProcessError error;
  };
  const Case cases[] = {
      {{folder_ / "missing"}, {ProcessError::Kind::System, "No such file or directory (os error 2)"}},
      {{folder_.write_file("plain", "not a program")}, {ProcessError::Kind::System, "Permission denied (os error 13)"}},
      {{"/bin/sh", {"-c", std::string("echo a\0b", 8)}}, {ProcessError::Kind::InvalidInput, "NUL in process argument"}},
      {{"/bin/true", {}, {}, folder_ / "no-such-folder"},
       {ProcessError::Kind::System, "No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    auto child = runner_.spawn_in_job(c.command, std::nullopt, ProcessPurpose::Runtime);
    ASSERT_FALSE(child.has_value()) << c.command.program;
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST_F(ProcessRunnerTest, SpawnIsLoggedWithPurposeAndPid) {
  auto child = runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Validation);
  ASSERT_TRUE(child.has_value());
  EXPECT_THAT(log_lines(), ElementsAre("core_process purpose=validation action=spawn pid=" + std::to_string(child->pid())));
}

TEST_F(ProcessRunnerTest, GateRefusesOutsideTheOpenPhaseWithoutStartingAnything) {
  struct Case {
    std::uint64_t word;
    std::string phase;
  };
  const Case cases[] = {{2, "closing"}, {3, "closing"}, {7, "closing"}, {1, "preparing"},
                        {5, "preparing"}, {4, "updating"}, {8 + 4, "updating"}};
  const auto touched = folder_ / "touched";
  for (const auto& c : cases) {
    word_ = c.word;
    auto child = runner_.spawn_in_job({"/usr/bin/touch", {touched}}, std::nullopt, ProcessPurpose::Version);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), (ProcessError{ProcessError::Kind::Interrupted, std::string(kGateSessionChanged)}));
    EXPECT_EQ(log_lines().back(), "core_process purpose=version action=skip phase=" + c.phase);
  }
  EXPECT_FALSE(std::filesystem::exists(touched));
}

TEST_F(ProcessRunnerTest, GateRefusesWhileTheSessionEndsAndWhenUnusable) {
  session_ending_ = true;
  auto ending = runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Runtime);
  ASSERT_FALSE(ending.has_value());
  EXPECT_EQ(ending.error(), (ProcessError{ProcessError::Kind::Interrupted, std::string(kGateSessionEnding)}));
  EXPECT_EQ(log_lines().back(), "core_process purpose=runtime action=skip phase=open");

  session_ending_ = false;
  runner_.damage_gate_for_test();
  auto damaged = runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Runtime);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(), (ProcessError{ProcessError::Kind::Other, std::string(kGateUnusable)}));
  EXPECT_EQ(log_lines().back(), "core_process purpose=runtime action=skip phase=open");
}

// The session-end question is asked while the gate is held, so a slow answer keeps the gate busy.
class BlockedGateTest : public ProcessRunnerTest {
 protected:
  bool session_ending() override {
    if (calls_.fetch_add(1) == 0) {
      entered_.set_value();
      release_.get_future().wait();
    }
    return false;
  }

  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST_F(BlockedGateTest, SecondSpawnGivesUpAfterTheGateWait) {
  auto first = std::async(std::launch::async,
                          [this] { return runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Runtime); });
  entered_.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  auto second = runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Validation);
  const auto waited = std::chrono::steady_clock::now() - start;
  release_.set_value();

  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (ProcessError{ProcessError::Kind::TimedOut, std::string(kGateBusy)}));
  EXPECT_GE(waited, kGateWait);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_THAT(log_lines(), Contains("core_process purpose=validation action=skip phase=open"));
}

TEST_F(BlockedGateTest, LifecycleChangeWhileWaitingRefusesTheSpawn) {
  auto first = std::async(std::launch::async,
                          [this] { return runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Runtime); });
  entered_.get_future().wait();
  // The second spawn reads the word as it comes to the gate, and its next read, while it waits there,
  // finds a new generation, still open.
  new_generation_at_read_ = word_reads_.load() + 2;
  auto second = std::async(std::launch::async,
                           [this] { return runner_.spawn_in_job({"/bin/true"}, std::nullopt, ProcessPurpose::Runtime); });
  auto refused = second.get();
  release_.set_value();

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ProcessError{ProcessError::Kind::Interrupted, std::string(kGateSessionChanged)}));
  EXPECT_TRUE(first.get().has_value());
}

TEST_F(ProcessRunnerTest, SimultaneousSpawnsAllSucceed) {
  // Each spawn waits its turn at the gate; on a loaded machine (the sanitizers' forks are slow) four
  // turns can take longer than the product's wait, which is not what this case is about.
  ProcessRunner patient({.lifecycle_word = [] { return std::uint64_t{0}; }, .gate_wait = std::chrono::seconds(30)});
  std::vector<std::future<ProcessResult<JobChild>>> spawns;
  for (int i = 0; i < 4; ++i) {
    spawns.push_back(std::async(std::launch::async, [&patient] {
      return patient.spawn_in_job(shell("exit 7"), std::nullopt, ProcessPurpose::Runtime);
    }));
  }
  for (auto& spawn : spawns) {
    auto child = spawn.get();
    ASSERT_TRUE(child.has_value()) << child.error().text;
    auto status = wait_process_exit(*child, kGenerous);
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_EQ(**status, code(7));
  }
}

TEST_F(ProcessRunnerTest, WaitsReportRunningUntilExitAndStayRepeatable) {
  auto child = runner_.spawn_in_job(shell("sleep 0.2; exit 4"), std::nullopt,
                                    ProcessPurpose::Runtime);
  ASSERT_TRUE(child.has_value());
  auto running = wait_process_exit(*child, milliseconds{0});
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  auto ended = wait_process_exit(*child, kGenerous);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ(**ended, code(4));
  auto again = wait_process_exit(*child, milliseconds{0});
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, code(4));
}

TEST_F(ProcessRunnerTest, KillReachesTheWholeGroup) {
  enum class End { Terminate, KillAndWait, Drop };
  for (const End end : {End::Terminate, End::KillAndWait, End::Drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto child = runner_.spawn_in_job(shell("sleep 30 & echo $!; wait"), std::nullopt, ProcessPurpose::Runtime);
    ASSERT_TRUE(child.has_value());
    UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    const pid_t pid = static_cast<pid_t>(child->pid());
    ASSERT_FALSE(process_ends_within(grandchild, milliseconds{0}));

    switch (end) {
      case End::Terminate: {
        ASSERT_TRUE(terminate_job(*child).has_value());
        auto status = wait_process_exit(*child, kGenerous);
        ASSERT_TRUE(status.has_value() && status->has_value());
        EXPECT_EQ(**status, signal_status(SIGKILL));
        break;
      }
      case End::KillAndWait: {
        auto status = kill_and_wait(*child);
        ASSERT_TRUE(status.has_value()) << status.error().text;
        EXPECT_EQ(*status, signal_status(SIGKILL));
        break;
      }
      case End::Drop:
        child = std::unexpected(ProcessError{});
        break;
    }
    EXPECT_TRUE(process_ends_within(grandchild, kGenerous));
    EXPECT_TRUE(process_ends_within(pid, kGenerous));
  }
}

TEST_F(ProcessRunnerTest, DroppedChildIsReaped) {
  pid_t pid = 0;
  {
    auto child = runner_.spawn_in_job({"/bin/sleep", {"30"}}, std::nullopt, ProcessPurpose::Runtime);
    ASSERT_TRUE(child.has_value());
    pid = static_cast<pid_t>(child->pid());
  }
  // Gone means reaped: a zombie still answers to its id in /proc.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds{10});
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// The group holds the child alone (its keeper stands outside, where a kill of the group cannot reach
// it), and once the record is dropped nothing of it is left, not even a zombie, however the child
// ended. Waits still report the child's own end.
TEST_F(ProcessRunnerTest, NothingOfTheGroupIsLeftOnceTheRecordIsDropped) {
  enum class End { Drop, KillAndWait, ExitsAlone };
  struct Case {
    std::string script;
    End end;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exec sleep 30", End::Drop, {}},
      {"exec sleep 30", End::KillAndWait, signal_status(SIGKILL)},
      {"exit 3", End::ExitsAlone, code(3)},
      // A signal sent to the whole group ends the child but leaves the group guarded.
      {"kill -TERM 0; sleep 30", End::ExitsAlone, signal_status(SIGTERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    pid_t pid = 0;
    {
      auto child = runner_.spawn_in_job(shell(c.script), std::nullopt, ProcessPurpose::Runtime);
      ASSERT_TRUE(child.has_value()) << child.error().text;
      pid = static_cast<pid_t>(child->pid());
      EXPECT_EQ(group_members(pid), std::vector<pid_t>{pid});
      if (c.end == End::KillAndWait) {
        auto status = kill_and_wait(*child);
        ASSERT_TRUE(status.has_value()) << status.error().text;
        EXPECT_EQ(*status, c.status);
      } else if (c.end == End::ExitsAlone) {
        auto status = wait_process_exit(*child, kGenerous);
        ASSERT_TRUE(status.has_value() && status->has_value());
        EXPECT_EQ(**status, c.status);
        // Unreaped until the record goes, so its id keeps naming the group.
        EXPECT_EQ(group_members(pid), std::vector<pid_t>{pid});
      }
    }
    EXPECT_TRUE(group_gone_within(pid, kGenerous)) << ::testing::PrintToString(group_members(pid));
  }
}

// A descendant that left the child's group is re-parented to the keeper, which ends it once the child
// has ended, or once the record is dropped while the child still runs.
TEST_F(ProcessRunnerTest, DescendantsOutsideTheGroupEndWithTheChild) {
  enum class End { Drop, KillAndWait, ExitsAlone };
  struct Case {
    std::string name;
    std::string script;
    End end;
  };
  const Case cases[] = {
      {"dropped", kSetsidGrandchild, End::Drop},
      {"killed", kSetsidGrandchild, End::KillAndWait},
      {"daemon, dropped", kDaemonGrandchild, End::Drop},
      {"ending by itself", "setsid sleep 30 & echo $!; sleep 0.3; exit 5", End::ExitsAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = runner_.spawn_in_job(shell(c.script), std::nullopt, ProcessPurpose::Runtime);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    const UniqueFd out = child->take_stdout();
    const pid_t grandchild = read_pid_line(out);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(left_our_session_within(grandchild, kGenerous));

    switch (c.end) {
      case End::Drop:
        child = std::unexpected(ProcessError{});
        break;
      case End::KillAndWait: {
        auto status = kill_and_wait(*child);
        ASSERT_TRUE(status.has_value()) << status.error().text;
        EXPECT_EQ(*status, signal_status(SIGKILL));
        break;
      }
      case End::ExitsAlone: {
        auto status = wait_process_exit(*child, kGenerous);
        ASSERT_TRUE(status.has_value() && status->has_value());
        EXPECT_EQ(**status, code(5));
        break;
      }
    }
    // Kept records included: the end of the child is enough.
    EXPECT_TRUE(process_ends_within(grandchild, kGenerous));
  }
}

// Forks an owner: a copy of this test process that runs `start` with a runner of its own, hands back
// what it returned and then waits to be killed outright, so no destructor runs. `start` leaves its child
// in `alive`, so the record is not dropped before the kill.
template <typename Report>
std::pair<pid_t, std::optional<Report>> start_owner(Report (*start)(ProcessRunner&, std::optional<JobChild>& alive)) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, std::nullopt};
  const pid_t owner = ::fork();
  if (owner == 0) {
    ProcessRunner runner({.lifecycle_word = [] { return std::uint64_t{0}; }});
    std::optional<JobChild> alive;
    const Report value = start(runner, alive);
    [[maybe_unused]] const ssize_t written = ::write(report[1], &value, sizeof value);
    while (true) ::pause();
  }
  ::close(report[1]);
  Report value{};
  const ssize_t count = owner < 0 ? 0 : ::read(report[0], &value, sizeof value);
  ::close(report[0]);
  if (count != static_cast<ssize_t>(sizeof value)) return {owner, std::nullopt};
  return {owner, value};
}

void kill_owner(pid_t owner) {
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
}

// Only the child's death signal can end it.
TEST(ProcessRunnerOwner, ChildDiesWhenTheOwningProcessIsKilled) {
  const auto [owner, reported] = start_owner(+[](ProcessRunner& runner, std::optional<JobChild>& alive) {
    auto child = runner.spawn_in_job({"/bin/sleep", {"30"}}, std::nullopt, ProcessPurpose::Runtime);
    if (!child) return 0U;
    alive = std::move(*child);
    return alive->pid();
  });
  ASSERT_GT(owner, 0);
  ASSERT_TRUE(reported.has_value());
  const std::uint32_t pid = *reported;
  ASSERT_NE(pid, 0U);
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  ASSERT_GE(watch, 0);
  ::close(watch);
  EXPECT_FALSE(process_ends_within(static_cast<pid_t>(pid), milliseconds{100}));

  kill_owner(owner);
  EXPECT_TRUE(process_ends_within(static_cast<pid_t>(pid), kGenerous));
}

// What the child started must end with the owner all the same, and nothing of the group is left.
TEST(ProcessRunnerOwner, GrandchildDiesWhenTheOwningProcessIsKilled) {
  using Pids = std::array<pid_t, 2>;  // the child, its own child
  const auto [owner, reported] = start_owner(+[](ProcessRunner& runner, std::optional<JobChild>& alive) {
    Pids pids{};
    auto child = runner.spawn_in_job(shell("sleep 30 & echo $!; wait"), std::nullopt, ProcessPurpose::Runtime);
    if (!child) return pids;
    alive = std::move(*child);
    pids[0] = static_cast<pid_t>(alive->pid());
    UniqueFd out = alive->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    pids[1] = static_cast<pid_t>(std::atoi(line.c_str()));
    return pids;
  });
  ASSERT_GT(owner, 0);
  ASSERT_TRUE(reported.has_value());
  const auto [pid, grandchild] = *reported;
  ASSERT_GT(pid, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_ends_within(grandchild, milliseconds{100}));

  kill_owner(owner);
  EXPECT_TRUE(process_ends_within(grandchild, kGenerous));
  EXPECT_TRUE(group_gone_within(pid, kGenerous)) << ::testing::PrintToString(group_members(pid));
}

// A descendant that left the group is no longer reached by a kill of the group: it ends through the
// keeper, in every one of many runs.
TEST(ProcessRunnerOwner, DescendantOutsideTheGroupDiesWhenTheOwningProcessIsKilled) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const auto [owner, reported] = start_owner(+[](ProcessRunner& runner, std::optional<JobChild>& alive) {
      auto child = runner.spawn_in_job(shell(kSetsidGrandchild), std::nullopt, ProcessPurpose::Runtime);
      if (!child) return pid_t{0};
      alive = std::move(*child);
      const UniqueFd out = alive->take_stdout();
      const pid_t grandchild = read_pid_line(out);
      return left_our_session_within(grandchild, kGenerous) ? grandchild : pid_t{0};
    });
    ASSERT_GT(owner, 0);
    ASSERT_TRUE(reported.has_value());
    const pid_t grandchild = *reported;
    ASSERT_GT(grandchild, 0);

    kill_owner(owner);
    EXPECT_TRUE(process_ends_within(grandchild, kGenerous));
  }
}

TEST_F(ProcessRunnerTest, VersionProbeCollectsBothStreamsAndTheExitCode) {
  // More than a pipe holds, so the probe has to read while the child still writes.
  auto probe = runner_.run_version_probe(shell("head -c 200000 /dev/zero | tr '\\0' x; echo; echo warn >&2; exit 2"));
  ASSERT_TRUE(probe.has_value()) << probe.error().text;
  EXPECT_EQ(probe->out, std::string(200000, 'x') + "\n");
  EXPECT_EQ(probe->err, "warn\n");
  EXPECT_EQ(probe->status, code(2));
  EXPECT_THAT(log_lines(), Contains(HasSubstr("core_process purpose=version action=spawn pid=")));
}

TEST_F(ProcessRunnerTest, VersionProbeOfAHangingProgramTimesOutAndLeavesNothing) {
  const auto pid_file = folder_ / "pid";
  const auto script = folder_.write_script("hang", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto probe = runner_.run_version_probe({script}, milliseconds{300});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), (ProcessError{ProcessError::Kind::TimedOut, std::string(kVersionProbeTimedOut)}));
  EXPECT_GE(waited, milliseconds{300});
  EXPECT_TRUE(process_ends_within(std::stoi(folder_.read("pid")), kGenerous));
}

TEST_F(ProcessRunnerTest, VersionProbeStopsWaitingWhenTheApplicationLeavesTheOpenPhase) {
  auto closer = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(milliseconds{200});
    word_ = 2;
  });
  const auto start = std::chrono::steady_clock::now();
  auto probe = runner_.run_version_probe({"/bin/sleep", {"30"}});
  closer.get();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), (ProcessError{ProcessError::Kind::TimedOut, std::string(kVersionProbeTimedOut)}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kVersionProbeLimit);
}

TEST_F(ProcessRunnerTest, VersionProbeWaitsFiveSecondsByDefault) {
  const auto start = std::chrono::steady_clock::now();
  auto probe = runner_.run_version_probe({"/bin/sleep", {"30"}});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().text, kVersionProbeTimedOut);
  EXPECT_GE(waited, milliseconds{5000});
  EXPECT_LT(waited, milliseconds{20'000});
}

}  // namespace
}  // namespace brimvale::platform
