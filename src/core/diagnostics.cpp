/*
 * Checks one local entrance of the core per call and turns success and failure alike into a
 * DiagnosticStepResult. run_diagnostic_step picks the path: the HTTP proxy stage sends a real
 * request through the mixed port, while the other stages only open a TCP connection on loopback.
 * Both paths start a steady clock before their first network step and derive the latency from it.
 * The steps share no state, so one does not depend on another having run.
 */
#include "core/diagnostics.h"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/http_client.h"
#include "util/os_error.h"

namespace brimvale::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 1.9 ms gives 1.
std::uint64_t milliseconds_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// Opens a TCP connection to the port on loopback and closes it at once; nothing is sent.
asio::awaitable<DiagnosticStepResult> check_port(DiagnosticStage stage, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = SteadyClock::now();
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error;
  // A connect error lands in `error` instead of being thrown. The || below waits for the first
  // operand that succeeds, so a thrown refusal would sit out the whole limit and be reported as a
  // timeout.
  auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  auto outcome = co_await (std::move(connect) || sleep_for(limit));
  // Index 1 means the sleep finished first; the pending connect has then been cancelled.
  if (outcome.index() == 1) {
    co_return DiagnosticStepResult{stage, false, milliseconds_since(start), std::string(kPortTimeoutText)};
  }
  if (error) co_return DiagnosticStepResult{stage, false, std::nullopt, os_error_text(error.value())};
  // Taken before the close, so that closing does not count as latency.
  const std::uint64_t latency = milliseconds_since(start);
  asio::error_code ignored;
  socket.close(ignored);
  co_return DiagnosticStepResult{stage, true, latency, fmt::format(fmt::runtime(kPortReachableText), port)};
}

// A GET of the connectivity check through the mixed port; the answer's body is never read.
asio::awaitable<DiagnosticStepResult> check_http_proxy(TaskRuntime& runtime, std::uint16_t mixed_port,
                                                       const DiagnosticOptions& options) {
  constexpr DiagnosticStage stage = DiagnosticStage::HttpProxy;
  const auto start = SteadyClock::now();
  http::ClientOptions client_options;
  client_options.proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  client_options.request_timeout = options.request_timeout;
  auto client = http::make_http_client(runtime, std::move(client_options));
  // No request went out, so there is no latency to give; a failed send below does report the time
  // it took.
  if (!client) co_return DiagnosticStepResult{stage, false, std::nullopt, client.error()};
  http::Request request;
  request.url = options.connectivity_url;
  request.read_body = false;
  auto sent = (*client)->send(std::move(request));
  const http::Outcome answer = co_await std::move(sent);
  const std::uint64_t latency = milliseconds_since(start);
  if (!answer) co_return DiagnosticStepResult{stage, false, latency, answer.error().display()};
  const bool success = answer->status >= 200 && answer->status <= 299;
  co_return DiagnosticStepResult{stage, success, latency, fmt::format("HTTP {}", answer->status)};
}

}  // namespace

asio::awaitable<DiagnosticStepResult> run_diagnostic_step(TaskRuntime& runtime, DiagnosticPorts ports,
                                                         DiagnosticStage stage, DiagnosticOptions options) {
  if (stage == DiagnosticStage::HttpProxy) {
    // The check takes `options` by reference. It refers to this coroutine's own by-value
    // parameter, which lives until the awaited check is done.
    auto request = check_http_proxy(runtime, ports.mixed_port, options);
    DiagnosticStepResult result = co_await std::move(request);
    co_return result;
  }
  // A stage other than LocalProxy ends up at the controller port here, a newly added one included.
  const std::uint16_t port = stage == DiagnosticStage::LocalProxy ? ports.mixed_port : ports.controller_port;
  auto connect = check_port(stage, port, options.connect_limit);
  DiagnosticStepResult result = co_await std::move(connect);
  co_return result;
}

}  // namespace brimvale::core
