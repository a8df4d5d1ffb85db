/*
 * Connects the page to the core process: finding it, asking how it runs, starting and stopping it,
 * and reading its output. The probe and the status run as guarded reads, each made of a function
 * that gathers the record and one that writes it as JSON. A start first takes a manual-operation
 * lease and launches under it, while a stop leaves the whole sequence to the shared manual stop.
 * The log commands work directly on the core runtime and answer at once.
 */
#include "app/commands/core.h"

#include "app/application.h"
#include "app/arguments.h"
#include "app/core_control.h"
#include "app/core_start.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "core/core_binary.h"
#include "core/runtime.h"
#include "records/runtime.h"

namespace brimvale::app::commands {

namespace {

constexpr std::uint64_t kDefaultRuntimeLogLines = 300;

}  // namespace

asio::awaitable<CommandReply> probe_mihomo(CommandCall call) {
  Application& app = *call.context.app;
  // Captures `app` by reference, which holds because the command awaits the guarded read before it
  // returns.
  auto read = [&app]() -> Result<CoreProbeResult> {
    return core::probe_core_binary(app.platform().host, app.platform().resource_folder, app.core_versions());
  };
  auto write = [](const CoreProbeResult& result) { return to_json_value(result); };
  // The plain converter is passed for failures, so a failed probe is answered without being
  // reported from here.
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> runtime_status(CommandCall call) {
  Application& app = *call.context.app;
  // The status is gathered inside the guarded read, so the guard covers the look at the core and
  // not just the writing of the answer.
  auto read = [&app]() -> Result<RuntimeStatus> {
    return core::build_runtime_status(app.core_runtime(), app.core_services());
  };
  auto write = [](const RuntimeStatus& status) { return to_json_value(status); };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> start_active_profile(CommandCall call) {
  Application& app = *call.context.app;
  // Waits for the right to act by hand before anything is launched. If it is refused, the refusal
  // is reported and the core is not touched.
  auto guarded = begin_manual_operation(app.session_resume(), app.configuration_mutation_guard(),
                                        app.resume_outlets(), app.manual_lock_retry());
  auto lease = co_await std::move(guarded);
  if (!lease) co_return command_error_reply(report_command_error(std::move(lease).error()));
  // The lease stays held until the launch is over, whatever its outcome.
  auto launching = launch_active_profile(app);
  auto launched = co_await std::move(launching);
  // The launch hands back a finished command error, so unlike the lease's failure it is neither
  // converted nor reported here.
  if (!launched) co_return command_error_reply(launched.error());
  co_return to_json_value(*launched);
}

asio::awaitable<CommandReply> stop_mihomo(CommandCall call) {
  Application& app = *call.context.app;
  auto stopping = run_manual_stop(app);
  auto stopped = co_await std::move(stopping);
  // The stop reported its failure already.
  if (!stopped) co_return command_error_reply(to_command_error(stopped.error()));
  co_return to_json_value(*stopped);
}

CommandReply runtime_logs(const CommandCall& call) {
  using Limit = ReadAs<std::optional<std::uint64_t>, json::UsizeReader>;
  // The limit is read as a size, which is why the cast below to `std::size_t` is made after
  // reading.
  auto [limit] = TRY_ARGS(read_args<Limit>(call, "limit"));
  // The default stands in only for an absent limit: without one 300 is asked for, 50 asks for 50,
  // and an explicit 0 stays 0.
  const auto lines = core::recent_core_logs(call.context.app->core_runtime(),
                                            static_cast<std::size_t>(limit.value_or(kDefaultRuntimeLogLines)));
  return core::serialize_runtime_log_entries(lines);
}

CommandReply clear_runtime_logs(const CommandCall& call) {
  core::clear_core_logs(call.context.app->core_runtime());
  return IpcValue(nullptr);
}

}  // namespace brimvale::app::commands
