#pragma once
// The frame every read command shares: its loads and body run as one job under the read guard, a
// failure of theirs becomes the page's error inside the job (so a logged failure stays logged even
// when the lifecycle check after the body drops it), and the value is written for the page.
//
//   co_return co_await guarded_read_command(guard, report_command_error, std::move(read), write);

#include <asio/awaitable.hpp>

#include <expected>
#include <type_traits>
#include <utility>

#include "app/command.h"
#include "app/read_guard.h"
#include "records/command_error.h"
#include "util/result.h"

namespace brimvale::app {

// How a read's own failure reaches the page: `to_command_error` for the reads that do not log, the
// logging report for those that do.
using ReadFailureReport = CommandError (*)(const AppError& error);

// The logging report for the reads whose failures leave a line in the application log.
[[nodiscard]] CommandError report_read_failure(const AppError& error);

// The error value a command answers with for `error`.
[[nodiscard]] CommandReply command_error_reply(const CommandError& error);

// The error value a command answers with for its own failure `error`, reported on the way.
[[nodiscard]] CommandReply reported_error_reply(AppError error);

template <typename F>
using ReadValueOf = typename std::invoke_result_t<F&>::value_type;

// Runs `read` (a callable returning Result<T>) under `guard`; its failure goes through `report`.
template <typename F>
asio::awaitable<ReadOutcome<ReadValueOf<F>>> guarded_read(ReadGuard& guard, ReadFailureReport report, F read) {
  using T = ReadValueOf<F>;
  auto routed = [report, read = std::move(read)]() mutable -> ReadOutcome<T> {
    auto value = read();
    if (!value) return std::unexpected(report(value.error()));
    return std::move(*value);
  };
  auto guarded = guard.run(std::move(routed));
  co_return co_await std::move(guarded);
}

// The same for a read command: the value written by `write`, or the error as the page receives it.
template <typename F, typename W>
asio::awaitable<CommandReply> guarded_read_command(ReadGuard& guard, ReadFailureReport report, F read, W write) {
  auto guarded = guarded_read(guard, report, std::move(read));
  auto outcome = co_await std::move(guarded);
  if (!outcome) co_return command_error_reply(outcome.error());
  co_return IpcValue(write(*outcome));
}

}  // namespace brimvale::app
