#include "app/commands/feedback.h"

#include "app/application.h"
#include "app/connection_context.h"
#include "app/guarded_read.h"
#include "core/connection_feedback.h"
#include "records/feedback.h"

namespace brimvale::app::commands {

namespace {

constexpr std::string_view kPreparationInterruptedText = "设置读取中断";

// The settings the re-check runs with, once the context it will compare against can be built.
Result<AppSettings> recheck_settings(Application& app) {
  const auto data_dir = TRY(app.data_folder());
  AppSettings settings = TRY(app.load_settings(data_dir));
  (void)TRY(current_connection_context(app));
  if (settings.network_mode == NetworkMode::Tun) return fail(AppError::invalid_input(std::string(kTunRecheckText)));
  return settings;
}

}  // namespace

asio::awaitable<CommandReply> connection_feedback(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app]() -> Result<ConnectionFeedbackSnapshot> {
    return core::current_connection_feedback(app.connection_feedback());
  };
  auto write = [](const ConnectionFeedbackSnapshot& snapshot) { return to_json_value(snapshot); };
  auto guarded = guarded_read_command(app.read_guard(), &to_command_error, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> recheck_connection(CommandCall call) {
  Application& app = *call.context.app;
  // A re-check changes no configuration: it waits its turn behind changes, it does not count as one,
  // so a node list read beside it is not refused as changed. Asked for right after a start, it meets the
  // background step the start woke, holding the lock for a moment: that brief hold is waited out.
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold(MutationCount::Keep);
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return command_error_reply(to_command_error(lease.error()));

  auto prepare = [&app] { return recheck_settings(app); };
  auto preparing = app.runtime().run_blocking(std::move(prepare));
  auto settings = co_await std::move(preparing);
  if (!settings) co_return command_error_reply(to_command_error(AppError::io(std::string(kPreparationInterruptedText))));
  if (!*settings) co_return command_error_reply(to_command_error(settings->error()));

  core::ConnectionFeedback& feedback = app.connection_feedback();
  const std::uint64_t operation =
      core::begin_connection_feedback(feedback, (*settings)->network_mode, FeedbackPhase::Enabled);
  // Completion reads the context again, from the disk.
  auto complete = [&feedback, operation, completed = std::move(**settings)]() mutable {
    core::complete_connection_feedback(feedback, operation, std::move(completed));
    return core::connection_feedback_snapshot(feedback);
  };
  auto completing = app.runtime().run_blocking(std::move(complete));
  auto snapshot = co_await std::move(completing);
  if (!snapshot) co_return command_error_reply(to_command_error(AppError::io(std::string(kPreparationInterruptedText))));
  co_return to_json_value(*snapshot);
}

}  // namespace brimvale::app::commands
