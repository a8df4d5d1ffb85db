#pragma once
// The step-by-step check of the core's local entrances: the mixed port and the controller port accept
// connections, and a request sent through the mixed port as an HTTP proxy reaches the internet. A
// failed check is a result, never an error.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "records/diagnostics.h"
#include "util/task_runtime.h"

namespace brimvale::core {

inline constexpr std::string_view kPortReachableText = "127.0.0.1:{} 可连接";
inline constexpr std::string_view kPortTimeoutText = "本地端口连接超时";
// A public endpoint that answers every request with 204 and no body.
inline constexpr std::string_view kConnectivityCheckUrl = "https://www.gstatic.com/generate_204";

struct DiagnosticPorts {
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
};

struct DiagnosticOptions {
  std::chrono::milliseconds connect_limit{2000};
  std::chrono::milliseconds request_timeout{10000};
  std::string connectivity_url = std::string(kConnectivityCheckUrl);
};

// Runs one check; its result names `stage` whatever happened.
[[nodiscard]] asio::awaitable<DiagnosticStepResult> run_diagnostic_step(TaskRuntime& runtime, DiagnosticPorts ports,
                                                                       DiagnosticStage stage,
                                                                       DiagnosticOptions options = {});

}  // namespace brimvale::core
