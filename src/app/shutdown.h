#pragma once
// The one way the application ends: the shutdown routine and the end of the desktop session.
//
// `begin_shutdown` closes the lifecycle word, runs at most once, announces "app-lifecycle", and runs the
// cleanup on a thread of its own, waiting for it no longer than the budget: it is called on the
// event-loop thread, so no cleanup step may wait for that thread. What the cleanup cannot finish in
// time stays in the recovery journals that the next start reads.
//
// The subsystems' cleanup steps and the operation gate are injected: a step that is not wired is
// skipped, and without a gate the final steps run at once (there is nothing to serialise them with).

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "app/event_sink.h"
#include "util/lifecycle_word.h"
#include "util/result.h"

namespace brimvale::app {

inline constexpr std::chrono::steady_clock::duration kShutdownBudget = std::chrono::seconds(4);
inline constexpr std::chrono::steady_clock::duration kCleanupGatePoll = std::chrono::milliseconds(5);
inline constexpr std::string_view kShutdownBudgetExceededLine =
    "Brimvale shutdown cleanup exceeded its 4s waiting budget\n";
inline constexpr std::string_view kSpawnFailedText = "failed to spawn thread";

// The application log's source of every line written here.
inline constexpr std::string_view kAppLogSourceApp = "应用";
inline constexpr std::string_view kCleanupStartLine = "应用退出：清理本次代理接管，保留最后的运行意图与网络模式";
inline constexpr std::string_view kCleanupCompletedLine = "lifecycle cleanup=completed";
inline constexpr std::string_view kCleanupDeadlineLine = "lifecycle cleanup=deadline; recovery journal retained";
inline constexpr std::string_view kCleanupIncompleteLine = "lifecycle cleanup=incomplete; recovery journal retained";

enum class LogLevel : std::uint8_t { Info, Warn, Error };

// Appends one line to the application log; never fails (the log drops what it cannot keep).
using AppLogWriter = std::function<void(LogLevel level, std::string_view source, std::string_view text)>;

// Runs `body` while holding the operation gate when the gate can be taken at this instant (a damaged
// gate counts as taken); false, without running it, when the gate is busy.
using GateAttempt = std::function<bool(const std::function<void()>& body)>;

// The subsystems' steps of the cleanup, run in this order; the failure of one does not stop the next.
// The errors are for an update installation, which stops at the first (app/app_update_install.h).
struct SubsystemCleanup {
  std::function<void()> restart_connection_feedback = {};
  // The start line of the cleanup is logged here, between the first step and the rest.
  std::function<void()> end_node_test_run = {};
  std::function<void()> stop_stability_loop = {};
  std::function<Result<void>()> release_codex_route = {};
  std::function<void()> stop_traffic_monitor = {};
  std::function<Result<void>()> cancel_openai_policy_generation = {};
};

// The steps that run under the operation gate.
struct FinalCleanup {
  GateAttempt under_gate = {};
  std::function<Result<void>()> restore_system_proxy = {};
  std::function<Result<void>()> stop_core_process = {};
  // Resolves the data folder and stores `state.json` with `cleanShutdown` = `clean` and a fresh
  // `updatedAt`, keeping every other field. Not wired: the state is not stored, so the cleanup is not
  // complete.
  std::function<Result<void>(bool clean)> store_shutdown_state = {};
};

struct ShutdownWiring {
  // Sets the `exiting` flag once and for all; true when it was set before this call. Not wired: the
  // lifecycle keeps a flag of its own, so the shutdown still runs once.
  std::function<bool()> mark_exiting = {};
  // Takes control away from session resumption; its outcome does not matter here.
  std::function<void()> take_manual_control = {};
  SubsystemCleanup subsystems = {};
  FinalCleanup final_steps = {};
  AppLogWriter log = {};
  // Ends the process while a cleanup step is still blocked past the budget (a stalled file system):
  // called when the lifecycle goes, before the objects that step reaches go too. Not wired: the
  // lifecycle waits for the cleanup to end.
  std::function<void()> end_process = {};
  std::chrono::steady_clock::duration budget = kShutdownBudget;
  std::chrono::steady_clock::duration gate_poll = kCleanupGatePoll;
};

// How long past its deadline a cleanup may take to end before the lifecycle gives up on it: one that
// ends at the deadline still logs its outcome.
inline constexpr std::chrono::steady_clock::duration kCleanupOverrunGrace = std::chrono::milliseconds(500);

enum class CleanupOutcome : std::uint8_t { Completed, Incomplete, Deadline };

// The process's end for a cleanup blocked past its budget: what the application log still holds is
// written (within a bound), then the process exits with kExitNormal without running destructors.
[[noreturn]] void end_process_after_overrun();

// The cleanup itself, on the calling thread: the subsystem steps, then the gated final steps, then the
// outcome line. Exposed for the shutdown thread and for tests.
CleanupOutcome run_lifecycle_cleanup(const ShutdownWiring& wiring, std::chrono::steady_clock::time_point deadline);

// Session-end notices, as the platform reports them.
enum class SessionEndNotice : std::uint8_t { QueryEnd, End, EndCancelled };

class AppLifecycle {
 public:
  // `events` and `word` must outlive this object; `tasks` runs the lifecycle announcements of the
  // session end so the caller returns at once.
  AppLifecycle(EventSink& events, asio::any_io_executor tasks, ShutdownWiring wiring,
               lifecycle::LifecycleWord& word = lifecycle::lifecycle_state_word());

  // Waits for a cleanup still running, until its deadline and kCleanupOverrunGrace: its steps reach
  // objects that live beside this one. One still running then is blocked, and the process ends
  // through `end_process` instead (or, not wired, the wait goes on).
  ~AppLifecycle();
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;

  // Returns when the cleanup finished or the budget is spent; a later call returns at once.
  void begin_shutdown();

  // One notice of the session's end. `End` runs the shutdown and returns when it returned; the
  // caller then ends the event loop.
  void handle_session_end(SessionEndNotice notice);

 private:
  void announce_async(std::uint64_t word);

  EventSink& events_;
  asio::any_io_executor tasks_;
  // Shared with a cleanup thread that may outlive the wait for it.
  std::shared_ptr<const ShutdownWiring> wiring_;
  lifecycle::LifecycleWord& word_;
  std::atomic<bool> own_exiting_{false};
  std::shared_future<std::chrono::steady_clock::time_point> cleanup_done_;  // valid once the cleanup started
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace brimvale::app
