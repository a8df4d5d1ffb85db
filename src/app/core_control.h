#pragma once
// The application's own steps around the core: the stop the user asks for (the command, the tray and
// the deletion of the active profile share it) and the state marks that go with starts and stops.
//
// The gated steps block: they run on the blocking pool or a plain thread, never on a task worker.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/application.h"
#include "records/runtime.h"
#include "util/result.h"

namespace brimvale::app {

// The stop's own failure when its blocking step ended without a result.
inline constexpr std::string_view kStopStepFaultText = "Mihomo 停止步骤异常结束";

// Under the operation gate: records that the core stays stopped, logs the user's stop, restores the
// system proxy, stops the core and marks the state clean when both went well. The first failure of
// the final state write, the stop and the restore, in that order; else the status after the stop. When
// the intent cannot be stored, that failure alone: nothing is stopped and nothing else is written.
[[nodiscard]] Result<RuntimeStatus> stop_core_gated(Application& app, const std::filesystem::path& data_dir);

// Under the operation gate: marks `state.json` as not cleanly shut down, then starts the core with
// `config_text` (in TUN mode only while the process may run TUN). A failed state write starts nothing.
// A start made for the resumption of `resume_generation` is refused (kManualControlText, Conflict)
// once that resumption is no longer current: the pass that queued it has given up on it and undone
// what it found, so a core started now would run with nobody wanting it.
[[nodiscard]] Result<RuntimeStatus> start_core_gated(Application& app, const std::filesystem::path& data_dir,
                                                     const AppSettings& settings, std::string_view config_text,
                                                     std::optional<std::uint64_t> resume_generation = std::nullopt);

// Under the operation gate: records in `state.json` that the core should run after the next start.
[[nodiscard]] Result<void> mark_core_desired_running_gated(Application& app, const std::filesystem::path& data_dir);

// Undoes a start that session resumption no longer owns: restores the system proxy and stops the
// core, ignoring both outcomes. Takes the gate even when it is damaged or the application exits.
void stop_core_for_resume(Application& app);

// Resolves the data folder (its failure stops nothing and sends nothing), stops the core under the
// gate and, with `notify`, sends "proxy-stop-finished" with whether the stop succeeded.
[[nodiscard]] Result<RuntimeStatus> stop_core_and_notify(Application& app, bool notify);

// The user's stop as the command and the tray run it: the manual-operation guard, then the notified
// stop on the blocking pool, the lease kept until both are done. Every failure is reported (logged)
// and returned.
[[nodiscard]] asio::awaitable<Result<RuntimeStatus>> run_manual_stop(Application& app);

}  // namespace brimvale::app
