#pragma once
// A core that ends by itself in the system-proxy mode leaves every program pointed at its closed
// port. Its end is noticed as it goes (core/core_end.h), and the proxy given back as the stop gives
// it back; the crash itself stays as it is until the next start or stop.

#include <asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "app/application.h"
#include "core/runtime.h"

namespace brimvale::app {

// The line logged when the system proxy was given back, and the one when that failed ({} the
// failure's display text).
inline constexpr std::string_view kCrashedCoreProxyRestoredText = "Mihomo 异常退出，已恢复系统代理设置";
inline constexpr std::string_view kCrashedCoreProxyNotRestoredTemplate = "Mihomo 异常退出，恢复系统代理设置失败：{}";
// How often, and how many times, a run whose output ended is looked at until its exit is reported.
inline constexpr std::chrono::milliseconds kCoreEndStep{20};
inline constexpr int kCoreEndChecks = 250;

// Once the output of `run` has ended: when the core exited by itself and, under the operation gate,
// that run is still the last one, crashed, and the settings' mode is the system proxy, gives the
// system proxy back as the stop does and logs one line. The crashed status, its last error and
// `state.json` stay as they are; a start made meanwhile keeps its proxy.
asio::awaitable<void> give_back_proxy_of_crashed_core(Application& app, core::CoreRunIdentity run);

}  // namespace brimvale::app
