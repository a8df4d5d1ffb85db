// A session killed anywhere in a system-proxy takeover must not leave the user's proxy settings
// pointing at a port nobody serves: the next start of the application puts them back and forgets
// the takeover record.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/headless_run.h"
#include "support/headless_system_proxy.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

// The program's progress points (see tests/tools/proxy_takeover_main.cpp): 1 the record written and
// no value changed yet, 2 to 5 after each value write, 6 the takeover done.
constexpr int kLeaseWritten = 1;
constexpr int kTakeoverDone = 6;
constexpr int kKills = 24;
// How long a takeover may run on past its last progress point before the kill, at most.
constexpr auto kLongestRunOn = std::chrono::microseconds(4000);
// How long a loaded machine may take to reach a progress point, or to answer the first request.
constexpr auto kCrashPatience = std::chrono::seconds(60);
constexpr int kProgressFd = 3;

constexpr const char* kStatusRequest = R"({"id":1,"command":"system_proxy_status","args":{}})";

struct KillPoint {
  int after = kLeaseWritten;  // the progress point the kill follows
  bool held = false;          // the program stopped right at it, else it ran on for `run_on`
  std::chrono::microseconds run_on{0};
};

std::string describe(const KillPoint& point) {
  return point.held ? fmt::format("held at point {}", point.after)
                    : fmt::format("{} µs after point {}", point.run_on.count(), point.after);
}

// The takeover program on `home`'s files, its progress on a pipe.
class TakeoverRun {
 public:
  TakeoverRun(const std::filesystem::path& home, const std::filesystem::path& errors, const KillPoint& point) {
    int progress[2];
    if (::pipe2(progress, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    progress_ = progress[0];
    const std::string program = build_path("brimvale-proxy-takeover");
    std::vector<std::string> argv{program, std::to_string(kProgressFd)};
    if (point.held) argv.push_back(std::to_string(point.after));
    const std::vector<std::string> environment = merged_environment(headless_environment(home));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, progress[1], kProgressFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, pointers(argv).data(),
                                      pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(progress[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  ~TakeoverRun() {
    if (!reaped_) (void)kill_and_reap();
    ::close(progress_);
  }
  TakeoverRun(const TakeoverRun&) = delete;
  TakeoverRun& operator=(const TakeoverRun&) = delete;

  // Waits for progress point `point`; false when the program ended or went quiet first.
  bool reach(int point) {
    const auto give_up = std::chrono::steady_clock::now() + kCrashPatience;
    while (reached_ < point) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd polled{progress_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count())) <= 0) return false;
      char byte = 0;
      if (::read(progress_, &byte, 1) != 1) return false;
      reached_ = byte;
    }
    return true;
  }

  // The wait status after SIGKILL.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
  }

  pid_t pid_ = -1;
  int progress_ = -1;
  int reached_ = 0;
  bool reaped_ = false;
};

// Every point once with the program held right there, then points and run-on times at random.
std::vector<KillPoint> kill_points(std::mt19937& random) {
  std::vector<KillPoint> points;
  for (int point = kLeaseWritten; point <= kTakeoverDone; ++point) points.push_back({.after = point, .held = true});
  std::uniform_int_distribution<int> after(kLeaseWritten, kTakeoverDone);
  std::uniform_int_distribution<long> run_on(0, kLongestRunOn.count());
  while (points.size() < kKills) {
    points.push_back({.after = after(random), .held = false, .run_on = std::chrono::microseconds(run_on(random))});
  }
  return points;
}

// How many of the user's four values a takeover held at `point` has replaced.
int values_replaced(const StoredProxyValues& now, const StoredProxyValues& user) {
  int replaced = 0;
  for (std::size_t i = 0; i < 4; ++i) replaced += now[i] != user[i] ? 1 : 0;
  return replaced;
}

TEST(SystemProxyCrash, EveryTakeoverKilledHalfWayIsUndoneAtTheNextStart) {
  const test::ScratchFolder home;
  const auto errors = home / "takeover-errors.txt";
  store_user_proxy_settings(home.path());
  const StoredProxyValues user = stored_proxy_values(home.path());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);

  for (const KillPoint& point : kill_points(random)) {
    SCOPED_TRACE(describe(point));
    {
      TakeoverRun takeover(home.path(), errors, point);
      ASSERT_TRUE(takeover.reach(point.after)) << "the takeover did not get there: " << test::read_bytes(errors);
      if (!point.held) std::this_thread::sleep_for(point.run_on);
      const int status = takeover.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status)) << "the takeover ended on its own: " << test::read_bytes(errors);
    }
    // A held kill left exactly the state it names, so every kind of crash is met for sure.
    if (point.held) {
      ASSERT_TRUE(std::filesystem::exists(system_proxy_lease(home.path())));
      EXPECT_EQ(values_replaced(stored_proxy_values(home.path()), user), std::min(point.after - kLeaseWritten, 4));
    }

    HeadlessChild app(home.path(), {});
    app.send(kStatusRequest);
    const auto answer = app.wait_for_line(R"({"id":1,)", kCrashPatience);
    ASSERT_TRUE(answer.has_value()) << app.stop().err;
    EXPECT_NE(answer->find(R"("active":false)"), std::string::npos) << *answer;
    EXPECT_EQ(stored_proxy_values(home.path()), user) << "the start gave the user's values back";
    EXPECT_FALSE(std::filesystem::exists(system_proxy_lease(home.path())));
    for (const std::string& name : test::entry_names(system_proxy_lease(home.path()).parent_path())) {
      EXPECT_EQ(name.find("system-proxy-snapshot"), std::string::npos) << name << " was left behind";
    }
    const ProgramRun ended = app.stop();
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace brimvale::testing
