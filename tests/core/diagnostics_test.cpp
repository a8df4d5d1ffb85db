// The connectivity checks against real sockets: a listener, a closed port, a listener whose backlog
// is full (the connection never completes), and a request through the fake core's mixed port.

#include "core/diagnostics.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/fake_core_harness.h"
#include "support/loopback_server.h"
#include "util/task_runtime.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::LoopbackServer;
using testing::SeenRequest;

// Names under `.test` are reserved for testing and do not resolve in public DNS, so a request for
// this host can arrive just through the remap entry of the fake core.
constexpr const char* kConnectivityHost = "connectivity.test";

// A loopback port whose handshakes are never completed: its backlog is full and further SYNs are dropped.
class BlackHole {
 public:
  BlackHole() {
    // The port is left at 0, so the system picks a free one; `getsockname` reads it back, and the
    // fillers connect to that same address.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The queue holds one more connection than its backlog; fill it.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, since a connect whose handshake is not completed would otherwise hold up
      // this constructor.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // Kept open until the destructor, so that the places in the queue stay taken for the whole
      // test.
      fillers_.push_back(fd);
    }
  }
  ~BlackHole() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

class Diagnostics : public ::testing::Test {
 protected:
  // Stops the runtime while the whole fixture still exists.
  ~Diagnostics() override { runtime_.stop(); }

  DiagnosticStepResult run(DiagnosticPorts ports, DiagnosticStage stage, DiagnosticOptions options = {}) {
    // Blocks the test thread until the step is done. An error is noted as a test failure and
    // replaced by a default result, so the caller's own checks can go on without reading a missing
    // value.
    auto result = runtime_.block_on(run_diagnostic_step(runtime_, ports, stage, std::move(options)));
    EXPECT_TRUE(result.has_value());
    return result.value_or(DiagnosticStepResult{});
  }

  TaskRuntime runtime_;
};

TEST_F(Diagnostics, AListeningPortIsReachableAndAClosedOneGivesTheSystemsText) {
  const LoopbackServer server([](const SeenRequest&) { return Answer{}; });
  const auto open_port = static_cast<std::uint16_t>(server.port());
  const auto closed_port = static_cast<std::uint16_t>(fake_core::free_port());

  // Both ports are passed each time and the stage picks the one to test: the mixed port for
  // LocalProxy, the controller port for Controller. One is open and one closed, so a mix-up would
  // turn the result around.
  const auto reachable = run({.mixed_port = open_port, .controller_port = closed_port}, DiagnosticStage::LocalProxy);
  EXPECT_TRUE(reachable.success);
  EXPECT_TRUE(reachable.latency_ms.has_value());
  EXPECT_EQ(reachable.detail, fmt::format("127.0.0.1:{} 可连接", open_port));
  EXPECT_TRUE(server.requests().empty());  // nothing is sent

  const auto refused = run({.mixed_port = open_port, .controller_port = closed_port}, DiagnosticStage::Controller);
  // A refused connection has no latency, unlike the timeout in the next test, which reports how
  // long it waited.
  EXPECT_EQ(refused, (DiagnosticStepResult{DiagnosticStage::Controller, false, std::nullopt,
                                           "Connection refused (os error 111)"}));
}

TEST_F(Diagnostics, AConnectionThatNeverCompletesTimesOutAtItsLimit) {
  const BlackHole hole;
  // The mixed port plays no part in this stage, so its value is a mere filler.
  const auto result = run({.mixed_port = 1, .controller_port = hole.port()}, DiagnosticStage::Controller);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.detail, "本地端口连接超时");
  ASSERT_TRUE(result.latency_ms.has_value());
  // The lower bound is the limit itself; the upper one is wide, so that a busy machine does not
  // fail the test.
  EXPECT_GE(*result.latency_ms, 2000u);
  EXPECT_LT(*result.latency_ms, 10000u);
}

TEST_F(Diagnostics, TheProxiedRequestGoesThroughTheMixedPortAndIsJudgedByItsStatus) {
  // Both answers arrive through the proxy, but just 204 counts as success: a working connection is
  // not enough if the status is another one.
  for (const int status : {204, 302}) {
    SCOPED_TRACE(status);
    const LoopbackServer target([status](const SeenRequest&) { return Answer{.status = status}; });
    const fake_core::TempDir dir;
    const fake_core::RunningCore core(
        dir, "mixed-port: {mixed}\n",
        {{"remap", {{fmt::format("{}:80", kConnectivityHost), fmt::format("127.0.0.1:{}", target.port())}}}});
    // The core needs a moment to open its port. Without this wait the step could be refused and
    // say nothing about the status.
    ASSERT_TRUE(fake_core::eventually([&] { return fake_core::connect_loopback(core.mixed_port()) >= 0; }, 10s));

    DiagnosticOptions options;
    options.connectivity_url = fmt::format("http://{}/generate_204", kConnectivityHost);
    const auto result = run({.mixed_port = static_cast<std::uint16_t>(core.mixed_port()), .controller_port = 1},
                            DiagnosticStage::HttpProxy, options);
    EXPECT_EQ(result.stage, DiagnosticStage::HttpProxy);
    EXPECT_EQ(result.success, status == 204);
    EXPECT_EQ(result.detail, fmt::format("HTTP {}", status));
    EXPECT_TRUE(result.latency_ms.has_value());
    // Exactly one request reaches the target, which shows that the step does not repeat itself,
    // not even after a 302.
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].target, "/generate_204");
  }
}

TEST_F(Diagnostics, WithoutACoreTheProxiedRequestFailsWithTheClientsText) {
  DiagnosticOptions options;
  options.connectivity_url = "http://connectivity.test/generate_204";
  // A port that was free a moment ago, with nothing started on it, stands for a core that is not
  // running.
  const auto port = static_cast<std::uint16_t>(fake_core::free_port());
  const auto result = run({.mixed_port = port, .controller_port = port}, DiagnosticStage::HttpProxy, options);
  EXPECT_FALSE(result.success);
  // This stage reports the time taken on failure too, unlike the refused port check above.
  EXPECT_TRUE(result.latency_ms.has_value());
  // The wording belongs to the HTTP client, so the test just asks that there is some text and that
  // it does not look like a status.
  EXPECT_FALSE(result.detail.empty());
  EXPECT_FALSE(result.detail.starts_with("HTTP "));
}

}  // namespace
}  // namespace brimvale::core
