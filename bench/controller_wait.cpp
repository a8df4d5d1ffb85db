// How soon the wait for a starting core notices its controller: the time from the controller's
// listen to the wait's success. The poll runs every 150 ms, so this stays near or below that.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "core/mihomo_api.h"
#include "util/task_runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound socket that refuses connections until `listen_at`, then answers one request with "{}".
class LateController {
 public:
  // Binds at once but leaves listening to the thread, so the port is known to the caller while
  // connections to it are still refused. Port 0 in the zeroed address lets the kernel pick a free
  // one.
  explicit LateController(std::chrono::milliseconds listen_after) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the address the kernel filled in; `port_` must be set here because the caller
    // asks for it as soon as the constructor returns.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, listen_after] {
      std::this_thread::sleep_for(listen_after);
      // Taken just before the listen, so no client can be answered earlier than this moment and
      // the measured time can't come out negative.
      listened_at_ = Clock::now();
      ::listen(fd_, 4);
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      (void)::recv(connection, buffer, sizeof buffer, 0);
      // The length of 2 matches the body `{}`, and the close header announces the close that
      // follows the send.
      constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~LateController() {
    // The thread still uses `fd_` for its listen and accept, so it has to end before the socket is
    // closed.
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Clock::time_point listened_at() const { return listened_at_; }

 private:
  int fd_;
  int port_ = 0;
  Clock::time_point listened_at_{};
  std::thread thread_;
};

void BM_WaitNoticesALateController(benchmark::State& state) {
  brimvale::TaskRuntime runtime;
  for (auto _ : state) {
    // A fresh controller each pass, since one answers a single request and then never again.
    LateController controller(std::chrono::milliseconds(state.range(0)));
    auto client = brimvale::core::new_controller_client(runtime, static_cast<std::uint16_t>(controller.port()), "s",
                                                        10s, false);
    auto waited = runtime.block_on(brimvale::core::wait_for_controller(*client, 10s));
    const auto answered = Clock::now();
    if (!waited || !*waited) {
      state.SkipWithError("the wait failed");
      break;
    }
    // Leaves out the deliberate delay: with a listen at 400 ms and an answer at 480 ms, the pass
    // reports 80 ms.
    state.SetIterationTime(std::chrono::duration<double>(answered - controller.listened_at()).count());
  }
}
// The count is fixed because each pass also sleeps through its delay, about 3.2 s in all for 400
// ms and 8 s for 1000 ms, which manual time doesn't show.
BENCHMARK(BM_WaitNoticesALateController)->Arg(400)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
