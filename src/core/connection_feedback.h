#pragma once
// The connection feedback: what the page's status panel shows while a start, a switch or a re-check is
// under way. Every start, switch or re-check is one operation with a number; the operations that drive
// it report their phases, the probe checks and a failure under that number, and a call carrying a
// number that has since been replaced changes nothing. Completing an operation starts a follow-up
// re-check in the background, which records its verdict only while the operation is still current
// and the connection still rests on what it rested on at completion.
//
// Every change of the state is sent as "connection-feedback" with the whole snapshot, after the lock
// is released; the page drops a snapshot whose revision is lower than the one it holds.
//
// Locking: `state` (inside the shared part) guards the feedback fields; it is held only for copies and
// updates, never across a host call, a probe, a wait or an event. The operation watch has its own lock.
// Host calls go through a gate that the destructor closes: once it returns, no host call is running and
// none starts, so re-check tasks still suspended in the runtime can no longer reach the application.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/runtime.h"
#include "records/feedback.h"
#include "records/network.h"
#include "records/settings.h"
#include "storage/config_mutation.h"
#include "util/result.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

namespace brimvale::core {

inline constexpr std::string_view kCoreNotRunningText = "代理服务当前未运行";

// The facts a working connection rests on. Two contexts are the same connection when every field is.
struct ConnectionContext {
  std::string profile_digest;  // SHA-256 of the active profile's record in compact JSON, or of "null"
  CoreRunIdentity core;
  std::uint64_t user_rules_revision = 0;
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  NetworkMode network_mode = NetworkMode::Manual;
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;

  bool operator==(const ConnectionContext&) const = default;
};

struct ConnectionFeedbackOptions {
  // Between the two probe attempts of a re-check.
  std::chrono::milliseconds retry_pause{1000};
  // Between tries of the configuration-change lock, and how long the re-check tries it at most.
  std::chrono::milliseconds lock_retry_step{25};
  std::chrono::milliseconds lock_wait_limit{2000};
};

// What the feedback needs of the application around it. Every member must be set. They are called
// from any thread, never while the feedback's lock is held.
struct ConnectionFeedbackHost {
  // Sends "connection-feedback"; a failed delivery is dropped.
  std::function<void(const ConnectionFeedbackSnapshot&)> emit;
  // One info line of the application log with the source "运行".
  std::function<void(std::string_view)> log_info;
  // `current_connection_context`: the context, or the read's failure; no running core is the
  // `Runtime` error kCoreNotRunningText.
  std::function<Result<ConnectionContext>()> current_context;
  // True once the application is ending (the operation gate is closed for good).
  std::function<bool()> exiting;
  // Whether the application's proxy is the system proxy; a read failure counts as not.
  std::function<Result<bool>()> system_proxy_active;
  // One proxied pass of the network safety probes through the settings' mixed port. It may reach only
  // what outlives the feedback (the task runtime), since a re-check may still be probing when the
  // feedback goes.
  std::function<asio::awaitable<Result<NetworkSafetyReport>>(AppSettings)> run_probes;
  // One try of the configuration-change lock.
  std::function<std::optional<ConfigurationMutationLease>()> try_config_lease;
};

class ConnectionFeedback {
 public:
  // `runtime` runs the re-checks and must outlive the feedback.
  ConnectionFeedback(TaskRuntime& runtime, ConnectionFeedbackHost host, ConnectionFeedbackOptions options = {});
  // Ends every re-check that is waiting and waits for a host call that is running.
  ~ConnectionFeedback();
  ConnectionFeedback(const ConnectionFeedback&) = delete;
  ConnectionFeedback& operator=(const ConnectionFeedback&) = delete;

  // The state the operations below and the re-check tasks share.
  struct Shared;
  [[nodiscard]] const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts a new operation in `mode` and `phase` (checks and issue cleared, health "unchecked", the clock
// restarted), publishes its number on the watch and sends the event; the new number.
std::uint64_t begin_connection_feedback(ConnectionFeedback& feedback, NetworkMode mode, FeedbackPhase phase);
// A new operation in the current mode, phase "idle": the core stopped, a profile deleted, the network
// mode changed, the application ending.
void restart_connection_feedback(ConnectionFeedback& feedback);
// restart_connection_feedback while `operation` is the current one; nothing otherwise.
void renew_connection_feedback(ConnectionFeedback& feedback, std::uint64_t operation);
// The phase, with the line "启动阶段：{phase}；累计 {elapsed} ms".
void set_feedback_phase(ConnectionFeedback& feedback, std::uint64_t operation, FeedbackPhase phase);
// Phase "tun_internet" with the flag: the TUN acceptance's probes are being retried.
void set_feedback_retrying(ConnectionFeedback& feedback, std::uint64_t operation, bool retrying);
// Phase "failed", health "unchecked", the issue shown to the user.
void set_feedback_issue(ConnectionFeedback& feedback, std::uint64_t operation, UserMessage issue);
// The report's checks and the health they give, with the current context stored; without a context
// the checks are dropped and the health is "unchecked".
void record_feedback_checks(ConnectionFeedback& feedback, std::uint64_t operation, const NetworkSafetyReport& report);
// Outside TUN mode phase "enabled"; health "checking"; the current context stored; then the follow-up
// re-check starts with `settings`. Nothing at all while the application is ending or when the context
// cannot be built (the core does not run, for one).
void complete_connection_feedback(ConnectionFeedback& feedback, std::uint64_t operation, AppSettings settings);
// The verdict of a re-check: a report's checks and health, or health "unavailable" with the error's
// user message. Whether it was recorded (only for the current operation); sends no event.
bool record_connection_recheck_result(ConnectionFeedback& feedback, std::uint64_t operation,
                                      const Result<NetworkSafetyReport>& outcome);
// Phase "starting" for the current operation: the core start is under way.
void publish_core_start_feedback(ConnectionFeedback& feedback);
// The snapshot, after renewing the operation when the connection it rests on no longer holds: the
// context changed or cannot be built, or in system-proxy mode the system proxy is no longer ours.
[[nodiscard]] ConnectionFeedbackSnapshot current_connection_feedback(ConnectionFeedback& feedback);
// The snapshot as it stands.
[[nodiscard]] ConnectionFeedbackSnapshot connection_feedback_snapshot(ConnectionFeedback& feedback);
// Sends the snapshot as it stands.
void emit_connection_feedback(ConnectionFeedback& feedback);

// The health a list of checks gives: none "unchecked", all passed "healthy", some "partial", none
// passed "unavailable".
[[nodiscard]] FeedbackHealth health_from_checks(const std::vector<ProbeCheck>& checks);

}  // namespace brimvale::core
