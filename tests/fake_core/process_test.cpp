// The fake core as a process: how it ends (signal, script, parent's death), what it prints at start,
// what it ignores (stdin at its end), and the grandchild that tests of group kills look for.

#include "fixtures.h"
#include "support/fake_core_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace brimvale::fake_core {
namespace {

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  try {
    std::getline(stat, line);
  } catch (const std::ios_base::failure&) {
    return true;  // it ended between the open and the read (ESRCH)
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(FakeCoreProcess, SigtermEndsItWithTheCoresGoodbye) {
  TempDir dir;
  RunningCore core(dir, kSmallConfig);
  ASSERT_GT(core.controller_port(), 0);
  ::kill(core.child().pid(), SIGTERM);
  const auto exit = core.child().wait(5000ms);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(core.child().out().find("level=warning msg=\"Mihomo shutting down\""), std::string::npos);
}

TEST(FakeCoreProcess, ScriptedExitEndsItAfterTheDelay) {
  struct Case {
    nlohmann::json exit;
    int code;
    int signal;
  };
  const Case cases[] = {
      {{{"afterMs", 300}, {"code", 7}}, 7, 0},
      {{{"afterMs", 300}, {"signal", "SIGKILL"}}, -1, SIGKILL},
      {{{"afterMs", 300}, {"signal", "SIGSEGV"}}, -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    RunningCore core(dir, kSmallConfig, {{"exit", c.exit}});
    const auto exit = core.child().wait(10000ms);
    ASSERT_TRUE(exit) << c.exit;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(exit->code, c.code) << c.exit;
    EXPECT_EQ(exit->signal, c.signal) << c.exit;
  }
}

// The core sets no parent-death signal: only its parent's own mechanism can end it with the parent.
TEST(FakeCoreProcess, OutlivesItsParent) {
  TempDir dir;
  const std::string config = dir.write("config.yaml", "external-controller: 127.0.0.1:0\n");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The go-between: starts the core, tells its pid, lives a moment, then dies without a word.
    const pid_t core = ::fork();
    if (core == 0) {
      const std::string path = fake_core_path();
      const std::string home = dir.path();
      ::execl(path.c_str(), path.c_str(), "-d", home.c_str(), "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::write(report[1], &core, sizeof core);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t core = 0;
  ASSERT_EQ(::read(report[0], &core, sizeof core), static_cast<ssize_t>(sizeof core));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_FALSE(eventually([&] { return process_gone(core); }, 1000ms));
  ::kill(core, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(core); }));
}

TEST(FakeCoreProcess, StdinAtItsEndDoesNotStopIt) {
  TempDir dir;
  RunningCore core(dir, kSmallConfig, nlohmann::json::object(), {.env = {}, .stdin_pipe = true});
  ASSERT_GT(core.controller_port(), 0);
  ::usleep(300 * 1000);
  EXPECT_TRUE(core.child().running());
  EXPECT_EQ(core.call("GET", "/version").status, 200);
}

TEST(FakeCoreProcess, StartupOutputIsWrittenByteForByte) {
  TempDir dir;
  // "\xff\xfe raw\r\r\n" on stdout, a plain line on stderr.
  RunningCore core(dir, kSmallConfig, {{"startup", {{"stdoutBase64", "//4gcmF3DQ0K"}, {"stderr", "warn line level=warn\n"}}}});
  ASSERT_GT(core.controller_port(), 0);
  EXPECT_TRUE(core.child().out().starts_with("\xff\xfe raw\r\r\ntime=\""));
  EXPECT_NE(core.child().out().find("level=info msg=\"RESTful API listening at: 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(core.child().err(), "warn line level=warn\n");
}

TEST(FakeCoreProcess, StartupDelayHoldsBackTheController) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  RunningCore core(dir, kSmallConfig, {{"startup", {{"delayMs", 500}}}});
  ASSERT_GT(core.controller_port(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

TEST(FakeCoreProcess, GrandchildDiesWithTheProcessGroup) {
  TempDir dir;
  const std::string pid_file = dir.file("grandchild.pid");
  RunningCore core(dir, kSmallConfig, {{"grandchild", {{"pidFile", pid_file}, {"sleepMs", 20000}}}}, {.env = {}, .own_group = true});
  ASSERT_GT(core.controller_port(), 0);
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  const pid_t group = core.child().pid();
  // Killing only the core leaves the grandchild behind; killing the group ends it.
  ASSERT_EQ(::kill(group, SIGKILL), 0);
  EXPECT_TRUE(core.child().wait(5000ms));
  ::usleep(100 * 1000);
  EXPECT_FALSE(process_gone(grandchild));
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(FakeCoreProcess, UnparsableConfigAtStartIsFatal) {
  TempDir dir;
  const std::string config = dir.write("config.yaml", "rules:\n  - MATCH\n");
  const Finished run = run_fake({"-d", dir.path(), "-f", config}, dir.path());
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_NE(run.out.find("level=fatal msg=\"Parse config error: rules[0] [MATCH] error: format invalid\""), std::string::npos) << run.out;
}

TEST(FakeCoreProcess, ControllerListensOnLoopbackOnly) {
  TempDir dir;
  const std::string journal = dir.file("journal.jsonl");
  const std::string control = dir.write("control.json", nlohmann::json{{"journal", journal}}.dump());
  const std::pair<const char*, bool> cases[] = {{"192.0.2.1:0", false}, {"0.0.0.0:0", true}, {":0", true}};
  for (const auto& [address, listens] : cases) {
    std::filesystem::remove(journal);
    const std::string config = dir.write("config.yaml", std::string("external-controller: ") + address + "\n");
    Child child({fake_core_path(), "-d", dir.path(), "-f", config}, dir.path(), {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
    std::string bound;
    const bool logged = eventually([&] {
      for (const auto& entry : read_journal(journal))
        if (entry.contains("controller")) bound = entry["controller"];
      return !bound.empty() || child.out().find("External controller listen error") != std::string::npos;
    });
    EXPECT_TRUE(logged) << address;
    EXPECT_EQ(!bound.empty(), listens) << address;
    if (listens) {
      EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
    }
    EXPECT_TRUE(child.running()) << address;  // a listen error leaves the core running without API
  }
}

TEST(FakeCoreProcess, HangupReloadsTheSameFileAndKeepsTheOldOneOnFailure) {
  TempDir dir;
  RunningCore core(dir, kSmallConfig);
  ASSERT_GT(core.controller_port(), 0);
  dir.write("config.yaml", "rules:\n  - MATCH\n");
  ::kill(core.child().pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return core.child().out().find("level=error msg=\"Parse config error: rules[0]") != std::string::npos; }));
  EXPECT_TRUE(core.child().running());
  EXPECT_EQ(core.get_json("/configs")["mode"], "rule");

  dir.write("config.yaml", "external-controller: 127.0.0.1:0\nsecret: test-secret\nmode: direct\n");
  ::kill(core.child().pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return core.get_json("/configs")["mode"] == "direct"; }));
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

TEST(FakeCoreProcess, SecretFlagOverridesTheConfiguredSecret) {
  TempDir dir;
  const std::string journal = dir.file("journal.jsonl");
  const std::string control = dir.write("control.json", nlohmann::json{{"journal", journal}}.dump());
  const std::string config = dir.write("config.yaml", "external-controller: 127.0.0.1:0\nsecret: from-file\nlog-level: silent\n");
  Child child({fake_core_path(), "-d", dir.path(), "-f", config, "-secret", "from-flag"}, dir.path(),
              {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
  const int port = wait_for_controller_port(journal);
  ASSERT_GT(port, 0);
  EXPECT_EQ(raw_http(port, "GET", "/version", "", {{"Authorization", "Bearer from-file"}}).status, 401);
  EXPECT_EQ(raw_http(port, "GET", "/version", "", {{"Authorization", "Bearer from-flag"}}).status, 200);
  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.wait(5000ms));
  // Silent keeps stdout quiet once applied; the lines of the parse before it still show.
  EXPECT_NE(child.out().find("Initial configuration complete"), std::string::npos);
  EXPECT_EQ(child.out().find("Mihomo shutting down"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

// Like the core, the fake keeps the default SIGPIPE: once its stdout reader is gone, its next line
// kills it.
TEST(FakeCoreProcess, DiesOfSigpipeWhenItsStdoutReaderCloses) {
  TempDir dir;
  const std::string journal = dir.file("journal.jsonl");
  const std::string control = dir.write("control.json", nlohmann::json{{"journal", journal}, {"healthChecks", false}}.dump());
  const std::string config = dir.write("config.yaml", "external-controller: 127.0.0.1:0\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("FAKE_MIHOMO_CONTROL", control.c_str(), 1);
    const std::string path = fake_core_path();
    ::execl(path.c_str(), path.c_str(), "-d", dir.path().c_str(), "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ASSERT_TRUE(wait_for_journal(journal, "running"));
  ::close(out[0]);
  ::kill(pid, SIGHUP);  // the reload logs its lines
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000ms));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

// The core installs its handlers once it has started: a SIGTERM before that kills it outright.
TEST(FakeCoreProcess, SigtermDuringStartUpKillsAtOnce) {
  TempDir dir;
  RunningCore core(dir, kSmallConfig, {{"applyDelayMs", 5000}}, {}, Readiness::Listening);
  ASSERT_GT(core.controller_port(), 0);
  ::kill(core.child().pid(), SIGTERM);
  const auto exit = core.child().wait(5000ms);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(core.child().out().find("Mihomo shutting down"), std::string::npos);
}

TEST(FakeCoreProcess, ScriptedToIgnoreSigtermItKeepsRunning) {
  TempDir dir;
  RunningCore core(dir, kSmallConfig, {{"ignoreSigterm", true}});
  ASSERT_GT(core.controller_port(), 0);
  ::kill(core.child().pid(), SIGTERM);
  EXPECT_FALSE(core.child().wait(1000ms));
  EXPECT_EQ(core.call("GET", "/version").status, 200);
  ::kill(core.child().pid(), SIGKILL);
  const auto exit = core.child().wait(5000ms);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
}

}  // namespace
}  // namespace brimvale::fake_core

namespace brimvale::fake_core {
namespace {

// Linux's iptables step of the apply, after the listeners and TUN: the core exits 2 where it cannot
// set the rules, though its `-t` passed the same file.
TEST(FakeCoreProcess, IptablesItCannotSetEndsTheApplyWithStatusTwo) {
  struct Case {
    std::string yaml;
    std::string failure;  // empty: the core runs
  };
  const Case cases[] = {
      {"iptables: {enable: true}\n", "tproxy-port must be greater than zero"},
      {"tproxy-port: 7893\niptables: {enable: true}\ntun: {enable: true}\n",
       "when tun is enabled, iptables cannot be set automatically"},
      {"tproxy-port: 7893\niptables: {enable: true}\n", "DNS server must be enable"},
      {"tproxy-port: 7893\niptables: {enable: true, dns-redirect: false}\n", ""},
      {"tproxy-port: 7893\niptables: {enable: true}\ndns: {enable: true, listen: 127.0.0.1:0}\n", ""},
      {"iptables: {enable: false}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    const std::string journal = dir.file("journal.jsonl");
    const std::string control = dir.write("control.json", nlohmann::json{{"journal", journal}}.dump());
    const std::string config = dir.write("config.yaml", c.yaml);
    EXPECT_EQ(run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path()).exit.code, 0);
    Child child({fake_core_path(), "-d", dir.path(), "-f", config}, dir.path(), {.env = {{"FAKE_MIHOMO_CONTROL", control}}});
    if (c.failure.empty()) {
      EXPECT_TRUE(wait_for_journal(journal, "running")) << child.out();
      EXPECT_TRUE(child.running());
      continue;
    }
    const auto exit = child.wait(10000ms);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 2);
    EXPECT_NE(child.out().find("level=error msg=\"[IPTABLES] setting iptables failed: " + c.failure + "\""),
              std::string::npos)
        << child.out();
  }
}

// The variables that stand for flags count wherever no flag is given: the journal shows the
// configuration a run read and every controller it was asked to open.
TEST(FakeCoreProcess, JournalsTheConfigurationReadAndTheControllersAsked) {
  TempDir dir;
  const std::string journal = dir.file("journal.jsonl");
  const std::string control = dir.write("control.json", nlohmann::json{{"journal", journal}}.dump());
  const std::string config = dir.write("config.yaml", "external-controller: 127.0.0.1:0\nlog-level: silent\n");
  const std::string socket = dir.file("ctl.sock");
  std::map<std::string, std::string> env = {{"FAKE_MIHOMO_CONTROL", control},
                                            {"CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", socket}};
  // "rules:\n  - MATCH\n"
  env["CLASH_CONFIG_STRING"] = "cnVsZXM6CiAgLSBNQVRDSAo=";
  const Finished tested = run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path(), {.env = env});
  EXPECT_EQ(tested.exit.code, 1) << tested.out;
  env.erase("CLASH_CONFIG_STRING");
  EXPECT_EQ(run_fake({"-t", "-d", dir.path(), "-f", config}, dir.path(), {.env = env}).exit.code, 0);
  {
    Child child({fake_core_path(), "-d", dir.path(), "-f", config}, dir.path(), {.env = env});
    ASSERT_GT(wait_for_controller_port(journal), 0);
  }
  std::vector<nlohmann::json> sources;
  std::vector<nlohmann::json> asked;
  for (const auto& entry : read_journal(journal)) {
    if (entry["kind"] == "config-source") sources.push_back({{"from", entry["from"]}, {"path", entry["path"]}});
    if (entry["kind"] == "controller-asked") asked.push_back(entry);
  }
  EXPECT_EQ(sources, (std::vector<nlohmann::json>{{{"from", "config-string"}, {"path", "config.yaml"}},
                                                  {{"from", "file"}, {"path", config}},
                                                  {{"from", "file"}, {"path", config}}}));
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0]["address"], "127.0.0.1:0");
  EXPECT_EQ(asked[0]["unix"], socket);
}

}  // namespace
}  // namespace brimvale::fake_core
