// One instance per data folder: who may hand it a second start, and what a second start does to the
// running headless application.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd_write.h"
#include "platform/single_instance.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

class FixedUid final : public platform::PeerCredentials {
 public:
  explicit FixedUid(platform::SysResult<uid_t> uid) : uid_(uid) {}
  platform::SysResult<uid_t> peer_uid(int) const override { return uid_; }

 private:
  platform::SysResult<uid_t> uid_;
};

TEST(InstanceConnection, OnlyAPeerOfOurOwnUserIsHeard) {
  const uid_t own = ::geteuid();
  struct Case {
    const char* name;
    platform::SysResult<uid_t> peer;
    bool heard;
  };
  const Case cases[] = {
      {"same user", own, true},
      {"another user", own + 1, false},
      {"unknown peer", std::unexpected(platform::SystemError{ENOTCONN}), false},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd ours(ends[0]);
    UniqueFd peer(ends[1]);
    const std::string message("--autostart\0x\0", 14);
    ASSERT_TRUE(platform::write_all(peer.get(), message));
    peer.reset();
    std::vector<std::string> received;
    const bool served = platform::serve_instance_connection(
        std::move(ours), FixedUid(c.peer), own, [&received](std::vector<std::string> args) { received = std::move(args); });
    EXPECT_EQ(served, c.heard) << c.name;
    const std::vector<std::string> expected =
        c.heard ? std::vector<std::string>{"--autostart", "x"} : std::vector<std::string>{};
    EXPECT_EQ(received, expected) << c.name;
  }
}

// The first headless application, kept running with its input open until the test ends it.
class RunningInstance {
 public:
  RunningInstance(const std::filesystem::path& data_home, const std::filesystem::path& journal) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const std::string path = testing::build_path("brimvale-headless");
    const std::string record = "--record-shell-calls=" + journal.string();
    const auto environment = testing::isolated_app_environment(data_home.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(path.c_str(), path.c_str(), record.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_.reset(input[1]);
    output_.reset(output[0]);
  }

  ~RunningInstance() {
    if (pid_ > 0) (void)stop(SIGKILL);
  }

  // Ends it with `signal` (or by closing its input when 0); its exit status and everything it wrote.
  std::pair<int, std::string> stop(int signal) {
    if (signal != 0) ::kill(pid_, signal);
    input_.reset();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for the first start to take the instance, seen as its socket appearing.
void wait_for_socket(const std::filesystem::path& data_home) {
  for (int i = 0; i < 400; ++i) {
    if (!std::filesystem::exists(data_home / "data")) {
      std::this_thread::sleep_for(25ms);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(data_home / "data")) {
      if (std::filesystem::exists(entry.path() / platform::kInstanceSocketFile)) return;
    }
    std::this_thread::sleep_for(25ms);
  }
  FAIL() << "the first instance never listened";
}

testing::ProgramRun second_start(const std::filesystem::path& data_home, std::vector<std::string> extra) {
  const std::string path = testing::build_path("brimvale-headless");
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testing::run_program({.path = path, .argv = argv, .environment = testing::isolated_app_environment(data_home.string())});
}

constexpr std::string_view kNavigateLine = "{\"event\":\"navigate-view\",\"payload\":\"overview\"}";
constexpr std::string_view kShowCall = "{\"call\":\"show_window\",\"args\":[\"main\"]}";

TEST(SecondStart, EndsAtOnceAndShowsTheRunningInstanceOnTheOverview) {
  const test::ScratchFolder scratch;
  RunningInstance first(scratch.path(), scratch / "calls");
  wait_for_socket(scratch.path());
  const auto second = second_start(scratch.path(), {});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "");
  for (int i = 0; i < 200 && read_file(scratch / "calls").find(kShowCall) == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const auto [code, out] = first.stop(0);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find(kNavigateLine), std::string::npos) << out;
  EXPECT_NE(read_file(scratch / "calls").find(kShowCall), std::string::npos);
}

TEST(SecondStart, ByTheLoginItemLeavesTheWindowAsItIs) {
  const test::ScratchFolder scratch;
  RunningInstance first(scratch.path(), scratch / "calls");
  wait_for_socket(scratch.path());
  const auto second = second_start(scratch.path(), {"--autostart"});
  EXPECT_EQ(second.exit_code, 0);
  std::this_thread::sleep_for(300ms);  // time for a show that must not come
  const auto [code, out] = first.stop(0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.find(kNavigateLine), std::string::npos) << out;
  // The one show is the first start's own.
  const std::string calls = read_file(scratch / "calls");
  EXPECT_EQ(calls.find(kShowCall), calls.rfind(kShowCall)) << calls;
}

TEST(SessionEnd, SigtermShutsTheApplicationDownAndExitsCleanly) {
  const test::ScratchFolder scratch;
  RunningInstance first(scratch.path(), scratch / "calls");
  wait_for_socket(scratch.path());
  const auto [code, out] = first.stop(SIGTERM);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "{\"event\":\"app-lifecycle\",\"payload\":{\"generation\":1,\"phase\":\"closing\"}}\n");
  EXPECT_NE(read_file(scratch / "calls").find("{\"call\":\"exit\",\"args\":[\"0\"]}"), std::string::npos);
}

}  // namespace
}  // namespace brimvale
