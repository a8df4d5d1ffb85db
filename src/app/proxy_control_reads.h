#pragma once
// The two reads the proxy-control service makes under the read guard: what it decides from (the
// settings, the stored run intent, the core's status, the session-resumption phase and the system
// proxy) and, later, whether what it read is still current before it acts.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/read_guard.h"
#include "core/runtime.h"
#include "records/event_payloads.h"
#include "records/runtime.h"
#include "records/settings.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale::app {

struct ProxyControlInputs {
  AppSettings settings;
  RuntimeStatus runtime;
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;
  bool desired_running = false;
  bool lifecycle_open = false;               // no phase bit, and the word held still over two loads
  std::optional<bool> system_proxy_active;   // none when the system proxy's status could not be read
  ResumePhase resume_phase = ResumePhase::Idle;
};

// What the service read earlier and relies on.
struct ProxyControlExpectation {
  std::string controller_secret;
  std::optional<core::CoreRunIdentity> run_identity;
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  bool desired_running = false;
  NetworkMode network_mode = NetworkMode::Manual;
  ResumePhase resume_phase = ResumePhase::Idle;
};

// What `inputs` leads the service to rely on.
[[nodiscard]] ProxyControlExpectation expectation_of(const ProxyControlInputs& inputs);

// The `active` flag of the system proxy's status, or why it could not be read.
using SystemProxyActiveRead = std::function<Result<bool>()>;

// The run identity a status shows: its process id and start time, when it has both.
[[nodiscard]] std::optional<core::CoreRunIdentity> run_identity_of(const RuntimeStatus& status);
[[nodiscard]] bool runtime_identity_eq(const std::optional<core::CoreRunIdentity>& a,
                                       const std::optional<core::CoreRunIdentity>& b);

// The plain reads, for the guarded forms below and for tests. A failed load is returned; a failed
// system-proxy status only leaves its flag out.
[[nodiscard]] Result<ProxyControlInputs> read_proxy_control_inputs(Application& app,
                                                                   const SystemProxyActiveRead& system_proxy);
// False at the first difference from `expected`; the session-resumption phase is only looked at
// once everything stored matched.
[[nodiscard]] Result<bool> recheck_proxy_control_inputs(Application& app, const ProxyControlExpectation& expected);

// Under the read guard; every failure is logged.
[[nodiscard]] asio::awaitable<ReadOutcome<ProxyControlInputs>> guarded_proxy_control_inputs(
    Application& app, SystemProxyActiveRead system_proxy);
[[nodiscard]] asio::awaitable<ReadOutcome<bool>> guarded_proxy_control_recheck(Application& app,
                                                                              ProxyControlExpectation expected);

}  // namespace brimvale::app
