// One instance per data folder: who may hand it a second start, and what a second start does to the
// running headless application.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd_write.h"
#include "platform/single_instance.h"
#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Checks the one-instance rule at two levels: direct calls to the connection, lock and socket name
// functions, and real runs of the headless program. A run test starts a first instance that
// records its shell calls in a file, waits until its tray appears there, then starts a second one
// or sends a signal. What the running instance did is read from that file and from the output
// returned when it is stopped. FixedUid replaces the lookup of the peer's user, so one process can
// play a foreign or unknown peer.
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
  // With an own uid of 1000 the second peer is 1001. The third row is a failed lookup, which must
  // count as a refusal and not as a match.
  const Case cases[] = {
      {"same user", own, true},
      {"another user", own + 1, false},
      {"unknown peer", std::unexpected(platform::SystemError{ENOTCONN}), false},
  };
  for (const Case& c : cases) {
    int ends[2];
    // Both ends belong to this process, so a real lookup could only report our own user.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd ours(ends[0]);
    UniqueFd peer(ends[1]);
    // The length is given because the text contains NUL bytes: 11 for "--autostart", then NUL, "x"
    // and NUL make 14. Without it the string would end at the first NUL.
    const std::string message("--autostart\0x\0", 14);
    ASSERT_TRUE(platform::write_all(peer.get(), message));
    // Closing the sending end lets the reader meet the end of the stream after the 14 bytes
    // instead of waiting for more.
    peer.reset();
    std::vector<std::string> received;
    const bool served = platform::serve_instance_connection(
        std::move(ours), FixedUid(c.peer), own, [&received](std::vector<std::string> args) { received = std::move(args); });
    EXPECT_EQ(served, c.heard) << c.name;
    // Each NUL ends an argument, so the last one adds no empty third entry. For a refused peer the
    // callback must not have delivered anything.
    const std::vector<std::string> expected =
        c.heard ? std::vector<std::string>{"--autostart", "x"} : std::vector<std::string>{};
    EXPECT_EQ(received, expected) << c.name;
  }
}

// A file that does not exist yet reads as an empty string, so the waiting loops may poll before
// the first call is recorded.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for the first start to take the instance, seen as the tray its setup builds after it listens.
void wait_for_instance(const std::filesystem::path& calls) {
  // 1200 rounds of 25 ms give the first start about 30 seconds.
  for (int i = 0; i < 1200; ++i) {
    if (file_text(calls).find("\"create_tray\"") != std::string::npos) return;
    std::this_thread::sleep_for(25ms);
  }
  // FAIL returns from this helper only; the calling test carries on and fails in its later checks
  // as well.
  FAIL() << "the first instance never started";
}

// Gives the second start no recording option, so what the calls file holds comes from the first
// instance.
testing::ProgramRun second_start(const std::filesystem::path& data_home, std::vector<std::string> extra,
                                 const testing::Environment& overrides = {}) {
  return testing::run_headless(data_home, "", extra, overrides);
}

constexpr std::string_view kNavigateLine = "{\"event\":\"navigate-view\",\"payload\":\"overview\"}";
constexpr std::string_view kShowCall = "{\"call\":\"show_window\",\"args\":[\"main\"]}";

TEST(SecondStart, EndsAtOnceAndShowsTheRunningInstanceOnTheOverview) {
  const test::ScratchFolder scratch;
  testing::HeadlessChild first(scratch.path(), {testing::record_shell_calls_option(scratch / "calls")});
  wait_for_instance(scratch / "calls");
  const auto second = second_start(scratch.path(), {});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "");
  // The second start may end before the first has acted on the hand-over, hence up to 5 seconds of
  // polling.
  for (int i = 0; i < 200 && file_text(scratch / "calls").find(kShowCall) == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const auto ended = first.stop(0);
  EXPECT_EQ(ended.exit_code, 0);
  // This line is the mark of a hand-over. The first start also shows the window once by itself, so
  // a show call alone does not prove one.
  EXPECT_NE(ended.out.find(kNavigateLine), std::string::npos) << ended.out;
  EXPECT_NE(file_text(scratch / "calls").find(kShowCall), std::string::npos);
}

TEST(SecondStart, IsHandedOverUnderADataHomeOfAnyLength) {
  const test::ScratchFolder scratch;
  // Filled up to at least 90 characters. A Unix socket address holds 108 bytes on Linux, which
  // leaves 17 and a NUL for everything below this folder.
  std::string data_home = (scratch / "data").string() + "/";
  while (data_home.size() < 90) data_home += "d";
  // Both starts need the same override, since the data folder decides whether they meet.
  const testing::Environment long_home = {{"XDG_DATA_HOME", data_home}};
  testing::HeadlessChild first(scratch.path(), {testing::record_shell_calls_option(scratch / "calls")}, long_home);
  wait_for_instance(scratch / "calls");
  const auto second = second_start(scratch.path(), {}, long_home);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  // The first and last match differ only once two show calls are recorded: the first start's own
  // and the one for the hand-over. With none or one the positions are equal, and polling goes on
  // for up to 10 seconds.
  for (int i = 0;
       i < 400 && file_text(scratch / "calls").find(kShowCall) == file_text(scratch / "calls").rfind(kShowCall); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  const auto ended = first.stop(0);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find(kNavigateLine), std::string::npos) << ended.out;
}

TEST(SecondStart, StartsOnTwoDataFoldersAreTwoInstances) {
  const test::ScratchFolder one;
  const test::ScratchFolder two;
  testing::HeadlessChild first(one.path(), {testing::record_shell_calls_option(one / "calls")});
  wait_for_instance(one / "calls");
  testing::HeadlessChild other(two.path(), {testing::record_shell_calls_option(two / "calls")});
  // Passes only if the second program builds a tray of its own; one that had handed over and ended
  // would never record it.
  wait_for_instance(two / "calls");
  EXPECT_EQ(other.stop(0).exit_code, 0);
  EXPECT_EQ(first.stop(0).exit_code, 0);
}

TEST(InstanceLock, ALinkPlantedAtTheLockIsRefusedAndCreatesNothingOutside) {
  const test::ScratchFolder scratch;
  const auto folder = scratch / "data";
  std::filesystem::create_directories(folder);
  const auto outside = scratch / "outside-file";
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave one outside the data folder.
  std::filesystem::create_symlink(outside, folder / platform::kInstanceLockFile);

  const auto claimed = platform::SingleInstance::claim(folder, {});
  ASSERT_FALSE(claimed.has_value());
  // Error 40 is ELOOP on Linux, which open reports when told not to follow a link in the last part
  // of the path.
  EXPECT_EQ(claimed.error(), AppError::io("instance.lock: Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(claimed.error().document, "instance.lock");
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(InstanceSocket, TheNameIsShortWhateverTheFolderAndDiffersByFolder) {
  // More than 300 characters, so the folder's path itself could not fit into a socket address.
  const std::string deep = "/" + std::string(300, 'x') + "/data";
  const std::string name = platform::instance_socket_name(deep);
  // One byte is counted beside the name for a NUL.
  EXPECT_LT(name.size() + 1, sizeof(sockaddr_un{}.sun_path));
  // Two starts work out the name separately, so the same folder must give the same name or they
  // would not find each other.
  EXPECT_EQ(name, platform::instance_socket_name(deep));
  EXPECT_NE(name, platform::instance_socket_name("/elsewhere/data"));
}

TEST(SecondStart, ByTheLoginItemLeavesTheWindowAsItIs) {
  const test::ScratchFolder scratch;
  testing::HeadlessChild first(scratch.path(), {testing::record_shell_calls_option(scratch / "calls")});
  wait_for_instance(scratch / "calls");
  const auto second = second_start(scratch.path(), {"--autostart"});
  EXPECT_EQ(second.exit_code, 0);
  std::this_thread::sleep_for(300ms);  // time for a show that must not come
  const auto ended = first.stop(0);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.out.find(kNavigateLine), std::string::npos) << ended.out;
  // The one show is the first start's own.
  const std::string calls = file_text(scratch / "calls");
  // Equal positions mean at most one show call, as a second one would move the last match.
  EXPECT_EQ(calls.find(kShowCall), calls.rfind(kShowCall)) << calls;
}

TEST(SessionEnd, SigtermShutsTheApplicationDownAndExitsCleanly) {
  const test::ScratchFolder scratch;
  testing::HeadlessChild first(scratch.path(), {testing::record_shell_calls_option(scratch / "calls")});
  wait_for_instance(scratch / "calls");
  const auto ended = first.stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  // Traffic samples are removed because their number depends on how long the program ran. The rest
  // is compared exactly, so the order counts too: closing is announced before the connection
  // feedback is reset.
  EXPECT_EQ(testing::without_traffic_samples(ended.out),
            "{\"event\":\"session-resume-status\",\"payload\":{\"unexpectedExit\":false,\"phase\":\"idle\","
            "\"message\":\"未记录需要恢复的运行状态。\"}}\n"
            "{\"event\":\"app-lifecycle\",\"payload\":{\"generation\":1,\"phase\":\"closing\"}}\n"
            "{\"event\":\"connection-feedback\",\"payload\":{\"revision\":1,\"operation\":1,\"phase\":\"idle\",\"mode\":\"manual\",\"health\":\"unchecked\",\"retrying\":false,\"elapsedMs\":0,\"issue\":null,\"checks\":[]}}\n");
  // The shell is asked to exit with code 0 as well, beside the process's own exit code.
  EXPECT_NE(file_text(scratch / "calls").find("{\"call\":\"exit\",\"args\":[\"0\"]}"), std::string::npos);
}

}  // namespace
}  // namespace brimvale
