/*
 * Serves the program proxy commands, each written as a template over whether the feature is open,
 * with plain functions at the end picking the form by a compile-time constant. Where a command has
 * arguments they are read first; the closed form then answers with the disabled error. The open
 * forms mostly run a task on the blocking pool and translate its outcome into a reply. Two differ:
 * the installed-applications list is answered directly and may start a scan in the background, and
 * the file choice polls a shared slot that the dialog's callback fills.
 */
#include "app/commands/program_proxy.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "program_proxy/feature_switch.h"
#include "program_proxy/program_tasks.h"
#include "records/command_error.h"
#include "records/program_proxy.h"
#include "util/task_runtime.h"
#include "util/uuid.h"

#include <fmt/format.h>

namespace brimvale::app::commands {

namespace {

using program_proxy::kProgramProxyOpen;

inline constexpr std::string_view kProgramTaskFaultText = "程序代理任务异常结束";
// The reply can trail the dialog's end by about one step; a dialog left open for 10 seconds costs
// roughly 200 checks.
inline constexpr std::chrono::milliseconds kChoicePollStep{50};

// Every failure of these commands is converted without a log line.
CommandReply error_reply(const AppError& error) { return command_error_reply(to_command_error(error)); }

CommandReply disabled_reply() { return error_reply(program_proxy::program_proxy_disabled_error()); }

// A task's outcome: its value, its error, or the runtime error of a task that ended without one.
template <typename T>
CommandReply task_reply(const std::optional<Result<T>>& outcome) {
  // Two layers are unwrapped in order: an empty optional means the task ended without any result,
  // while a present Result may still hold the task's own error.
  if (!outcome) return error_reply(AppError::runtime(std::string(kProgramTaskFaultText)));
  if (!*outcome) return error_reply(outcome->error());
  return to_json_value(**outcome);
}

// Runs `task` with the program tasks' host on the blocking pool; its outcome as the command's reply.
template <typename Task>
asio::awaitable<CommandReply> run_program_task(Application& app, Task task) {
  // The host is obtained while the lambda is built, before the job is queued. The job owns both
  // the host and the task, so it depends on nothing in this coroutine's frame.
  auto running = app.runtime().run_blocking([host = app.program_proxy_host(), task = std::move(task)] { return task(host); });
  co_return task_reply(co_await std::move(running));
}

// The dialog's end as the page receives it: the path, null, or the platform error.
CommandReply file_choice_reply(const FileChoice& choice) {
  // A successful choice may still be empty: the outer test tells success from failure, the inner
  // one a path from a dialog that ended without one, which becomes null.
  if (choice) return *choice ? IpcValue(**choice) : IpcValue(nullptr);
  // Tested before the general case: this error brings its own text, while the others only have
  // their code put into the fixed message.
  if (choice.error().no_window) return error_reply(AppError::platform(choice.error().text));
  return error_reply(AppError::platform(fmt::format(fmt::runtime(program_proxy::kFileDialogFailedText), choice.error().code)));
}

// The meeting point of the dialog's callback and the waiting command; `mutex` guards `choice`. An
// empty `choice` means the dialog has not ended yet, whereas a dialog closed without a file is a
// present choice that holds no path.
struct PendingChoice {
  std::mutex mutex;
  std::optional<FileChoice> choice;
};

// Takes the host by value because it is spawned on its own and may outlive the command that
// started it. The runtime is only referred to and must outlive the scan. The job's `true` carries
// no meaning, since the outcome is discarded.
asio::awaitable<void> scan_installed_applications(TaskRuntime& runtime, program_proxy::ProgramProxyHost host) {
  auto scanning = runtime.run_blocking([host] {
    program_proxy::refresh_installed_applications_task(host);
    return true;
  });
  (void)co_await std::move(scanning);
}

}  // namespace

// `if constexpr` drops the unused branch for each value of `Open`, so the closed form contains no
// call to the task. Arguments are read ahead of that choice, so malformed ones fail alike in both
// forms.
template <bool Open>
asio::awaitable<CommandReply> list_proxy_programs_as(CommandCall call) {
  [[maybe_unused]] auto [refresh] = CO_TRY_ARGS((read_args<std::optional<bool>>(call, "refresh")));
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    // A missing `refresh` counts as false.
    auto listing = run_program_task(*call.context.app, [refresh = refresh.value_or(false)](const auto& host) {
      return program_proxy::list_proxy_programs_task(host, refresh);
    });
    co_return co_await std::move(listing);
  }
}

template <bool Open>
asio::awaitable<CommandReply> list_installed_proxy_applications_as(CommandCall call) {
  [[maybe_unused]] auto [refresh] = CO_TRY_ARGS((read_args<std::optional<bool>>(call, "refresh")));
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    Application& app = *call.context.app;
    const auto host = app.program_proxy_host();
    // Called directly and not through the blocking pool. The callback only hands the scan to the
    // runtime, so this reply does not wait for the scan to finish. It captures its own copy of the
    // host for the spawned coroutine.
    const auto view = program_proxy::list_installed_applications(host, refresh.value_or(false), [&app, host] {
      (void)app.runtime().spawn(scan_installed_applications(app.runtime(), host));
    });
    if (!view) co_return error_reply(view.error());
    co_return to_json_value(*view);
  }
}

template <bool Open>
asio::awaitable<CommandReply> inspect_proxy_application_as(CommandCall call) {
  [[maybe_unused]] auto [path] = CO_TRY_ARGS((read_args<std::string>(call, "path")));
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    auto inspecting = call.context.app->runtime().run_blocking(
        [path = std::move(path)] { return program_proxy::inspect_proxy_application_task(path); });
    const auto refusal = co_await std::move(inspecting);
    // This command has no success reply: what the task yields is itself the error to send, and the
    // fault text stands in when it yields none.
    co_return error_reply(refusal.value_or(AppError::runtime(std::string(kProgramTaskFaultText))));
  }
}

template <bool Open>
asio::awaitable<CommandReply> choose_proxy_program_as(CommandCall call) {
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    const FileDialogRequest request{.title = std::string(program_proxy::kChooseProgramTitle),
                                    .filter_label = std::string(program_proxy::kProgramFilterLabel),
                                    .filter_pattern = std::string(program_proxy::kProgramFilterPattern)};
    // Shared between this coroutine and the callback, so a dialog that ends after the command has
    // gone still writes into live memory, and the last owner frees it.
    auto pending = std::make_shared<PendingChoice>();
    call.context.app->shell().choose_file(kMainWindowLabel, request, [pending](FileChoice choice) {
      const std::lock_guard lock(pending->mutex);
      pending->choice = std::move(choice);
    });
    // The user may keep the dialog open for long: the wait is the runtime's timer, which a cancelled
    // or ending task leaves at once.
    while (true) {
      {
        // The inner block releases the lock before the pause. Held across the suspension, it would
        // block the callback that has to deliver the choice, and the coroutine might resume on a
        // thread that does not own the mutex.
        const std::lock_guard lock(pending->mutex);
        if (pending->choice) co_return file_choice_reply(*pending->choice);
      }
      auto pausing = sleep_for(kChoicePollStep);
      // An interrupted pause ends the command with an error but does not close the dialog; a
      // choice made later lands in the shared slot and is read by nobody.
      if (!co_await std::move(pausing)) co_return error_reply(AppError::platform(std::string(kProgramTaskFaultText)));
    }
  }
}

template <bool Open>
asio::awaitable<CommandReply> save_proxy_program_as(CommandCall call) {
  [[maybe_unused]] auto [input, expected_revision] =
      CO_TRY_ARGS((read_args<ProgramInput, std::uint64_t>(call, "input", "expectedRevision")));
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    // The input is moved into the job, which outlasts this statement; the task sees it as const.
    // `expected_revision` is passed on unchecked, so comparing it with the stored revision is up
    // to the task.
    auto saving = run_program_task(*call.context.app, [input = std::move(input), expected_revision](const auto& host) {
      return program_proxy::save_proxy_program_task(host, input, expected_revision);
    });
    co_return co_await std::move(saving);
  }
}

template <bool Open>
asio::awaitable<CommandReply> delete_proxy_program_as(CommandCall call) {
  [[maybe_unused]] auto [program_id, expected_revision] =
      CO_TRY_ARGS((read_args<Uuid, std::uint64_t>(call, "programId", "expectedRevision")));
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    // The id and the revision are small values copied into the job, so no reference to the
    // argument bindings crosses to the pool's thread.
    auto deleting = run_program_task(*call.context.app, [program_id, expected_revision](const auto& host) {
      return program_proxy::delete_proxy_program_task(host, program_id, expected_revision);
    });
    co_return co_await std::move(deleting);
  }
}

template <bool Open>
asio::awaitable<CommandReply> launch_proxy_program_as(CommandCall call) {
  [[maybe_unused]] auto [program_id, expected_revision] =
      CO_TRY_ARGS((read_args<Uuid, std::uint64_t>(call, "programId", "expectedRevision")));
  if constexpr (!Open) {
    co_return disabled_reply();
  } else {
    // Goes through the same path as saving and deleting, so the reply comes only once the launch
    // task has ended on the pool, with its value or its error.
    auto launching = run_program_task(*call.context.app, [program_id, expected_revision](const auto& host) {
      return program_proxy::launch_proxy_program_task(host, program_id, expected_revision);
    });
    co_return co_await std::move(launching);
  }
}

// Both forms are instantiated whatever the constant says. This keeps the branch not in use
// compiling, and lets code that sees only a declaration of these templates link against either
// form. A new command template needs its own pair here.
template asio::awaitable<CommandReply> list_proxy_programs_as<true>(CommandCall);
template asio::awaitable<CommandReply> list_proxy_programs_as<false>(CommandCall);
template asio::awaitable<CommandReply> list_installed_proxy_applications_as<true>(CommandCall);
template asio::awaitable<CommandReply> list_installed_proxy_applications_as<false>(CommandCall);
template asio::awaitable<CommandReply> inspect_proxy_application_as<true>(CommandCall);
template asio::awaitable<CommandReply> inspect_proxy_application_as<false>(CommandCall);
template asio::awaitable<CommandReply> choose_proxy_program_as<true>(CommandCall);
template asio::awaitable<CommandReply> choose_proxy_program_as<false>(CommandCall);
template asio::awaitable<CommandReply> save_proxy_program_as<true>(CommandCall);
template asio::awaitable<CommandReply> save_proxy_program_as<false>(CommandCall);
template asio::awaitable<CommandReply> delete_proxy_program_as<true>(CommandCall);
template asio::awaitable<CommandReply> delete_proxy_program_as<false>(CommandCall);
template asio::awaitable<CommandReply> launch_proxy_program_as<true>(CommandCall);
template asio::awaitable<CommandReply> launch_proxy_program_as<false>(CommandCall);

// Not a coroutine itself: it returns the chosen form's awaitable, so there is no second coroutine
// frame. The call is moved into that form's by-value parameter, so nothing refers to this
// function's argument after it returns. The wrappers below work the same way.
asio::awaitable<CommandReply> list_proxy_programs(CommandCall call) {
  return list_proxy_programs_as<kProgramProxyOpen>(std::move(call));
}
asio::awaitable<CommandReply> list_installed_proxy_applications(CommandCall call) {
  return list_installed_proxy_applications_as<kProgramProxyOpen>(std::move(call));
}
asio::awaitable<CommandReply> inspect_proxy_application(CommandCall call) {
  return inspect_proxy_application_as<kProgramProxyOpen>(std::move(call));
}
asio::awaitable<CommandReply> choose_proxy_program(CommandCall call) {
  return choose_proxy_program_as<kProgramProxyOpen>(std::move(call));
}
asio::awaitable<CommandReply> save_proxy_program(CommandCall call) {
  return save_proxy_program_as<kProgramProxyOpen>(std::move(call));
}
asio::awaitable<CommandReply> delete_proxy_program(CommandCall call) {
  return delete_proxy_program_as<kProgramProxyOpen>(std::move(call));
}
asio::awaitable<CommandReply> launch_proxy_program(CommandCall call) {
  return launch_proxy_program_as<kProgramProxyOpen>(std::move(call));
}

}  // namespace brimvale::app::commands
