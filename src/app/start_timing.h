#pragma once
// The waits of a core start's acceptance and of session resumption, named once. The application
// takes them as options so tests can shorten them; the defaults are the product's values.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "tun/dns_probe.h"

namespace brimvale::app {

inline constexpr std::chrono::milliseconds kAcceptanceWatchPeriod{100};
inline constexpr std::chrono::seconds kControllerAcceptanceLimit{8};
inline constexpr std::chrono::seconds kTunControllerAcceptanceLimit{30};
inline constexpr std::chrono::seconds kLiveSwitchControllerLimit{2};

// The local checks of a TUN start and their slices.
struct TunAcceptanceTiming {
  std::chrono::steady_clock::duration total = std::chrono::seconds(12);
  std::chrono::steady_clock::duration config_poll = std::chrono::milliseconds(150);
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration dns_try = std::chrono::seconds(2);
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration final_recheck = std::chrono::seconds(3);
};

struct StartTiming {
  // How often the TUN acceptance's watcher looks at the exiting flag and the core's run.
  std::chrono::steady_clock::duration watch_period = kAcceptanceWatchPeriod;
  // How long the controller may take to answer after a start, outside and in TUN mode.
  std::chrono::steady_clock::duration controller_limit = kControllerAcceptanceLimit;
  std::chrono::steady_clock::duration tun_controller_limit = kTunControllerAcceptanceLimit;
  // How long the controller may take to answer before a live switch to the system proxy.
  std::chrono::steady_clock::duration live_switch_controller_limit = kLiveSwitchControllerLimit;
  // The local checks of a TUN acceptance, and where its DNS probe is sent.
  TunAcceptanceTiming tun_acceptance = {};
  std::string tun_dns_target = std::string(tun::kDnsProbeTarget);
};

// The wait before each resumption attempt, by attempt number; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 5> kResumeRetryDelays{
    std::chrono::seconds{1}, std::chrono::seconds{5}, std::chrono::seconds{15}, std::chrono::seconds{30},
    std::chrono::seconds{60}};
inline constexpr std::chrono::seconds kHelperServiceWaitLimit{10};
inline constexpr std::chrono::milliseconds kHelperServicePause{200};

struct ResumeTiming {
  std::array<std::chrono::steady_clock::duration, kResumeRetryDelays.size()> delays{
      kResumeRetryDelays[0], kResumeRetryDelays[1], kResumeRetryDelays[2], kResumeRetryDelays[3],
      kResumeRetryDelays[4]};
  std::chrono::steady_clock::duration helper_limit = kHelperServiceWaitLimit;
  std::chrono::steady_clock::duration helper_pause = kHelperServicePause;

  // The wait before attempt `attempt` (0 for the first pass); attempts past the table take its last.
  [[nodiscard]] std::chrono::steady_clock::duration delay_for(std::size_t attempt) const {
    return delays[attempt < delays.size() ? attempt : delays.size() - 1];
  }
};

}  // namespace brimvale::app
