/*
 * Runs connectivity checks against the ports in the stored settings, either one stage or the full
 * list. The single step samples the lifecycle word first and compares it again after the settings
 * read and after the check, so a result is not given across a lifecycle change. The full run reads
 * the ports once on a blocking worker, then awaits each stage in turn and gathers the results into
 * an array.
 */
#include "app/commands/diagnostics.h"

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/read_guard.h"
#include "core/diagnostics.h"
#include "records/diagnostics.h"
#include "util/lifecycle_word.h"

namespace brimvale::app::commands {

namespace {

// The array's order is both the order of the checks and the order of the results in the answer.
constexpr DiagnosticStage kFullRun[] = {DiagnosticStage::LocalProxy, DiagnosticStage::Controller,
                                        DiagnosticStage::HttpProxy};

// Takes just the two ports out of the settings, so nothing else from them travels into the checks.
Result<core::DiagnosticPorts> read_ports(Application& app) {
  const auto data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(app.load_settings(data_dir));
  return core::DiagnosticPorts{settings.mixed_port, settings.controller_port};
}

CommandReply lifecycle_conflict() {
  return command_error_reply(to_command_error(AppError::conflict(std::string(kReadLifecycleConflictText))));
}

}  // namespace

asio::awaitable<CommandReply> run_connectivity_diagnostic_step(CommandCall call) {
  auto [stage] = CO_TRY_ARGS(read_args<DiagnosticStage>(call, "stage"));
  Application& app = *call.context.app;
  // The check itself runs outside the guard, so the word is held against this sample once more after it.
  const std::uint64_t sample = lifecycle::lifecycle_state_word().load();
  // Refused before the settings are read or any connection is tried.
  if (!lifecycle::is_open(sample)) co_return lifecycle_conflict();

  auto read = [&app] { return read_ports(app); };
  auto reading = guarded_read(app.read_guard(), &report_read_failure, std::move(read));
  auto ports = co_await std::move(reading);
  if (!ports) co_return command_error_reply(ports.error());
  // Compared with the first sample, not merely tested for being open, so a word that is open but
  // different also ends the call before the check starts.
  if (lifecycle::lifecycle_state_word().load() != sample) co_return lifecycle_conflict();

  auto checking = core::run_diagnostic_step(app.runtime(), *ports, stage, app.diagnostic_options());
  const DiagnosticStepResult result = co_await std::move(checking);
  // The check may take a while; if the word moved meanwhile, the finished result is dropped and
  // the conflict is answered.
  if (lifecycle::lifecycle_state_word().load() != sample) co_return lifecycle_conflict();
  co_return to_json_value(result);
}

asio::awaitable<CommandReply> run_connectivity_diagnostics(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app] { return read_ports(app); };
  auto reading = app.runtime().run_blocking(std::move(read));
  auto ports = co_await std::move(reading);
  // The outer failure is a read that ended without a result; the inner one is an error from the
  // data folder or the settings.
  if (!ports) co_return command_error_reply(report_command_error(AppError::io("设置读取中断")));
  if (!*ports) co_return command_error_reply(report_command_error(std::move(*ports).error()));

  IpcValue results = IpcValue::array();
  for (const DiagnosticStage stage : kFullRun) {
    // Each stage is awaited before the next begins, so the checks do not overlap. A step returns a
    // result record and not an error, so the loop goes through all the stages.
    auto checking = core::run_diagnostic_step(app.runtime(), **ports, stage, app.diagnostic_options());
    const DiagnosticStepResult result = co_await std::move(checking);
    results.push_back(to_json_value(result));
  }
  co_return results;
}

}  // namespace brimvale::app::commands
