// The launcher with a real program: a compiled probe (a script would show its interpreter as the
// running file) that reports its arguments, environment and open descriptors, started through the
// real spawner, found by the real process list, against a loopback listener as the mixed port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "program_host_fixture.h"
#include "support/build_paths.h"

namespace brimvale::program_proxy {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kProbePath = "C:\\Tools\\probe.exe";

// A loopback listener that never accepts; `backlog_filled` takes up its whole queue.
class Listener {
 public:
  explicit Listener(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), backlog), 0);
    // The socket was bound with port 0, so the kernel picked a free port and only getsockname can
    // tell which one.
    socklen_t size = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Whether anything connected (nothing is accepted before).
  [[nodiscard]] bool was_connected() const {
    // The listening socket is non-blocking, so an empty queue gives -1 at once instead of hanging
    // the test. A call takes one connection out of the queue, so asking again reports only a
    // further connection.
    const int accepted = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  }
  // Connections that complete and wait unaccepted until the queue holds no more.
  void fill_backlog() {
    // With a backlog of 0 Linux keeps one completed connection waiting, so eight attempts more
    // than fill the queue. The client sockets are non-blocking because the later connects get no
    // answer and would otherwise stall the loop.
    for (int i = 0; i < 8; ++i) {
      platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      // Kept as members so the sockets stay open after the loop; closing them would abandon the
      // attempts that still wait for an answer.
      clients_.push_back(std::move(client));
    }
  }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::vector<platform::UniqueFd> clients_;
};

// A port nobody listens on: taken and let go.
std::uint16_t closed_port() {
  // The port is read before the listener's destructor closes the socket, so the caller gets a
  // number that was just free and refuses connections.
  const Listener listener;
  return listener.port();
}

// Holds every start until the test lets it go.
class HeldSpawner final : public platform::ProgramSpawner {
 public:
  // Only a reference is kept, so the inner spawner must outlive this one.
  explicit HeldSpawner(platform::ProgramSpawner& inner) : inner_(inner) {}
  std::expected<std::unique_ptr<platform::StartedProgram>, std::string> spawn(const platform::ProgramLaunch& launch) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    // The test and the held start wait on the same condition variable with different conditions,
    // so everyone is woken and each rechecks its own flag.
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    // The lock goes before the real spawn, so wait_entered and release are not blocked while the
    // program is being started.
    lock.unlock();
    return inner_.spawn(launch);
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    // The limit turns a launch that never reaches the spawner into a failed assertion instead of
    // an endless wait.
    return changed_.wait_for(lock, 60s, [&] { return entered_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    // The flag stays set: a release that comes before the start is not lost, and later starts pass
    // straight through.
    released_ = true;
    changed_.notify_all();
  }

 private:
  platform::ProgramSpawner& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// A process list that sees nothing running.
class BlindProcessList final : public platform::ProcessList {
 public:
  std::vector<platform::RunningProcess> snapshot() const override { return {}; }
  bool can_query(std::uint32_t) const override { return false; }
  platform::ProcessIdentityReply application_user_model_id(std::uint32_t, std::size_t) const override { return {}; }
  platform::ProcessIdentityReply package_family_name(std::uint32_t, std::size_t) const override { return {}; }
};

// An ended process keeps its folder under /proc until its parent has waited for it. A true answer
// therefore means reaped, not merely ended.
bool process_gone(std::uint32_t pid) { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }

// Tests the condition before the clock, so one that already holds returns without sleeping and
// each call evaluates it at least once. The steady clock keeps changes of the system time out of
// the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ProgramLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto probe = fixture.program_fs.make_file(kProbePath);
    // The target may already exist after make_file, and copy_file reports an existing target as an
    // error unless overwriting is allowed.
    std::filesystem::copy_file(std::filesystem::path(brimvale::test::build_dir()) / "launch-probe", probe,
                               std::filesystem::copy_options::overwrite_existing);
    fixture.mixed_port = listener.port();
  }
  // Runs after failed tests as well, and before the fixture's folders are destroyed, so a probe
  // still running gets its stop file while the folder exists.
  void TearDown() override { test::write_bytes(probe_folder() / "stop", ""); }

  std::filesystem::path probe_folder() const { return fixture.program_fs.host_path(kProbePath).parent_path(); }

  // Saves the probe as an entry; the list after the save.
  ProgramListView save_probe(ProgramProxyMode mode, std::vector<std::string> arguments = {}) {
    ProgramInput input;
    input.name = "探针";
    input.executable = std::string(kProbePath);
    input.arguments = std::move(arguments);
    input.mode = mode;
    // The current revision is read right before the save, because the task refuses a save that
    // names an outdated one.
    const auto list = load_manifest(fixture.host());
    auto saved = save_proxy_program_task(fixture.host(), input, list->revision);
    EXPECT_TRUE(saved) << saved.error().text;
    return *saved;
  }

  // No value until the probe has written its file. Tests poll this to learn that the program
  // really ran, and one uses the lack of a value to show that nothing was started.
  std::optional<json> report() const {
    const auto file = probe_folder() / "launch-report.json";
    if (!std::filesystem::exists(file)) return std::nullopt;
    return json::parse(test::read_bytes(file));
  }

  // An unexpected success comes back as the word started, so the comparison fails with readable
  // text instead of reading an error that is not there.
  std::string refusal(const Uuid& id, std::uint64_t revision) {
    const auto launched = launch_proxy_program_task(fixture.host(), id, revision);
    return launched ? std::string("started") : launched.error().text;
  }

  Listener listener;
  ProgramHostFixture fixture;
};

TEST_F(ProgramLaunch, AChromiumStartGetsTheSwitchesTheTwelveVariablesAndOnlyTheStandardStreams) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  const platform::UniqueFd inherited(::open("/dev/null", O_RDONLY));
  // Without a valid descriptor here the check of the open descriptors further down would pass
  // without proving anything.
  ASSERT_TRUE(inherited.valid());
  const auto saved = save_probe(ProgramProxyMode::Chromium, {"A", "B"});
  const Uuid id = saved.programs[0].program.id;

  const auto launched = launch_proxy_program_task(fixture.host(), id, saved.revision);
  ASSERT_TRUE(launched) << launched.error().text;
  ASSERT_TRUE(launched->programs[0].running_pid);
  const std::uint32_t pid = *launched->programs[0].running_pid;
  EXPECT_FALSE(launched->programs[0].launch_pending);
  // The launch returns once the program is started, which can be before the probe has written its
  // report.
  ASSERT_TRUE(eventually([&] { return report().has_value(); }));
  const json seen = *report();

  const std::string endpoint = fmt::format("http://127.0.0.1:{}", listener.port());
  EXPECT_EQ(seen["arguments"], json::array({"--proxy-server=" + endpoint, "--disable-quic", "A", "B"}));
  // Ten names carry the endpoint, five in upper case and the same five in lower case; the two
  // spellings of NO_PROXY below make twelve.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "WS_PROXY", "WSS_PROXY", "http_proxy", "https_proxy",
                           "all_proxy", "ws_proxy", "wss_proxy"}) {
    EXPECT_EQ(seen["environment"].value(name, ""), endpoint) << name;
  }
  EXPECT_EQ(seen["environment"].value("NO_PROXY", ""), "localhost,127.0.0.1,::1");
  EXPECT_EQ(seen["environment"].value("no_proxy", ""), "localhost,127.0.0.1,::1");
  // The proxy variables are added to the environment of the starting process and do not replace
  // it.
  EXPECT_EQ(seen["environment"].value("PATH", ""), std::string(::getenv("PATH")));
  // The descriptor opened at the top has no close-on-exec flag, so without the spawner's own
  // closing it would appear here as a further number.
  EXPECT_EQ(seen["descriptors"], json::array({0, 1, 2}));
  // A process sees its working directory with links resolved, so the expected path is made
  // canonical too; a scratch folder reached through a link would otherwise differ.
  EXPECT_EQ(seen["workingDirectory"], std::filesystem::canonical(probe_folder()).string());
  EXPECT_EQ(seen["sessionLeader"], true);
  EXPECT_TRUE(listener.was_connected());  // the port check, which sends nothing

  // While it runs, the process list finds it first.
  EXPECT_EQ(refusal(id, launched->revision),
            fmt::format("此应用仍在运行（PID {}）。请先自行退出，再从这里启动以应用代理设置。", pid));

  test::write_bytes(probe_folder() / "stop", "");
  // First the list must stop naming the process, then the process entry itself must vanish, which
  // also needs the reaping.
  ASSERT_TRUE(eventually([&] {
    const auto list = build_program_list(fixture.host(), false);
    return list && !list->programs[0].running_pid;
  }));
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "the ended program is left a zombie";
}

TEST_F(ProgramLaunch, AStoppedCoreOrAProxyPortThatDoesNotAnswerStartsNothing) {
  const auto saved = save_probe(ProgramProxyMode::Environment);
  const Uuid id = saved.programs[0].program.id;

  fixture.core_running = false;
  EXPECT_EQ(refusal(id, saved.revision), kCoreStoppedText);
  // The core state is checked before the port, so a stopped core causes no connection attempt.
  EXPECT_FALSE(listener.was_connected());
  fixture.core_running = true;

  // Here the kernel refuses the connection outright; the full queue below gives no answer at all,
  // so only the time limit of the port check ends that attempt.
  fixture.mixed_port = closed_port();
  EXPECT_EQ(refusal(id, saved.revision), kProxyNotReadyText);

  Listener full(0);
  full.fill_backlog();
  fixture.mixed_port = full.port();
  const auto launched = launch_proxy_program_task(fixture.host(), id, saved.revision);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, AppError::Kind::Runtime);
  EXPECT_EQ(launched.error().text, kProxyNotReadyText);

  // Covers all three refusals above: no probe ever ran far enough to write its report.
  EXPECT_FALSE(report().has_value());
  const auto list = build_program_list(fixture.host(), false);
  EXPECT_FALSE(list->programs[0].running_pid);
  EXPECT_FALSE(list->programs[0].launch_pending);
  EXPECT_TRUE(fixture.configuration.try_acquire()) << "every refusal lets the configuration-change lock go";
}

TEST_F(ProgramLaunch, ASecondLaunchMeetsTheStartUnderWay) {
  const auto saved = save_probe(ProgramProxyMode::Environment);
  const Uuid id = saved.programs[0].program.id;
  HeldSpawner held(fixture.linux_spawner);
  fixture.spawner = &held;
  // Runs on a thread of its own because the held spawner blocks the launch until release is called
  // below.
  auto first = std::async(std::launch::async, [&] { return launch_proxy_program_task(fixture.host(), id, saved.revision); });
  ASSERT_TRUE(held.wait_entered());

  // The record of the start exists before there is a process, so the list can show the entry as
  // pending.
  const auto pending = build_program_list(fixture.host(), false);
  EXPECT_TRUE(pending->programs[0].launch_pending);
  // The first start holds the configuration-change lock until its program has started.
  EXPECT_EQ(refusal(id, saved.revision), kConfigMutationBusyText);
  // Must come before first.get(), which would otherwise wait for a start that nobody lets go.
  held.release();
  const auto started = first.get();
  ASSERT_TRUE(started) << started.error().text;

  // A running start that the process list cannot see is still refused by its record.
  const BlindProcessList blind;
  fixture.processes = &blind;
  // Null brings the real spawner back, so a launch that got past the record would really start a
  // second probe and answer started.
  fixture.spawner = nullptr;
  EXPECT_EQ(refusal(id, saved.revision), kLaunchUnderWayText);
}

TEST_F(ProgramLaunch, AProgramStartedElsewhereIsRefusedWithItsProcessId) {
  const auto saved = save_probe(ProgramProxyMode::Environment);
  // Goes straight to the spawner and past the launch task, so no record of a start exists and only
  // the process list can find the program.
  platform::ProgramLaunch outside{.program = fixture.program_fs.host_path(kProbePath),
                                  .arguments = {},
                                  .working_directory = probe_folder(),
                                  .environment = {}};
  auto running = fixture.linux_spawner.spawn(outside);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(refusal(saved.programs[0].program.id, saved.revision),
            fmt::format("此应用仍在运行（PID {}）。请先自行退出，再从这里启动以应用代理设置。", (*running)->pid()));
}

TEST_F(ProgramLaunch, ADeletedEntrysProgramRunsOnAndIsReapedWhenItEnds) {
  const auto saved = save_probe(ProgramProxyMode::Environment);
  const Uuid id = saved.programs[0].program.id;
  const auto launched = launch_proxy_program_task(fixture.host(), id, saved.revision);
  ASSERT_TRUE(launched) << launched.error().text;
  const std::uint32_t pid = *launched->programs[0].running_pid;

  // Uses the revision from the launch's answer, the latest one the test has seen.
  const auto deleted = delete_proxy_program_task(fixture.host(), id, launched->revision);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_TRUE(deleted->programs.empty());
  EXPECT_FALSE(process_gone(pid));
  // The report proves that the probe still works after its entry is gone, before it is told to
  // stop.
  ASSERT_TRUE(eventually([&] { return report().has_value(); }));

  test::write_bytes(probe_folder() / "stop", "");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "nobody reaped the program let go while it ran";
}

TEST_F(ProgramLaunch, AStartThePlatformRefusesLeavesNoRecord) {
  const auto saved = save_probe(ProgramProxyMode::Environment);
  // The file stays in place and readable but has no execute bit, so the failure comes from
  // starting it and not from a missing program.
  std::filesystem::permissions(fixture.program_fs.host_path(kProbePath), std::filesystem::perms::owner_read);
  const auto launched = launch_proxy_program_task(fixture.host(), saved.programs[0].program.id, saved.revision);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, AppError::Kind::Runtime);
  // Only the fixed beginning is compared, since the detail after it depends on the platform's
  // error.
  EXPECT_TRUE(launched.error().text.starts_with("应用尚未启动，请刷新安装信息后重试。详情：")) << launched.error().text;
  const auto list = build_program_list(fixture.host(), false);
  EXPECT_FALSE(list->programs[0].launch_pending);
  EXPECT_FALSE(list->programs[0].running_pid);
}

}  // namespace
}  // namespace brimvale::program_proxy
