#pragma once
// How a command's failure reaches the page and the application log: the one log line a failed
// command writes, the fixed texts that command bodies raise for a missing value, and which commands
// log their failures at all.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/command_error.h"
#include "util/app_error.h"

namespace brimvale::app {

// "操作失败：{code}（{stage}）": the error's code and stage words only, never its text, so nothing the
// user typed or a server sent reaches the log through it.
[[nodiscard]] std::string command_failure_line(const AppError& error);

// Writes command_failure_line at level error under the source "应用" to the process-wide log (nothing
// when it is not open), then converts the error. Never fails, never waits for the disk.
[[nodiscard]] CommandError report_command_error(AppError error);

// Fixed texts that command bodies raise when a value they need is absent.
inline constexpr std::string_view kNoActiveRevisionText = "配置没有活动版本";         // NotFound
inline constexpr std::string_view kChooseProfileFirstText = "请先选用配置";            // Conflict
inline constexpr std::string_view kChooseProfileAgainText = "请重新选用配置";          // Conflict
inline constexpr std::string_view kCurrentSubscriptionRevisionText = "当前订阅版本";  // NotFound
inline constexpr std::string_view kEmptySubscriptionText = "订阅内容为空";            // Subscription
inline constexpr std::string_view kNodeListChangedText = "节点清单已变化";            // Conflict
inline constexpr std::string_view kCostRevisionExhaustedText = "成本版本已达上限";    // Conflict

// Whether a command's failures leave a line in the application log.
enum class FailureLogging : std::uint8_t {
  ReportsEveryFailure,  // every failure of its own code goes through report_command_error
  ReportsBodyFailures,  // a guarded read: its body's failures are logged, the guard's refusals are not
  GuardedNeverLogs,     // a guarded read that never logs
  ReturnsUnlogged,      // failures are converted without the line
  CannotFail,           // no failure of its own
};

struct CommandLogging {
  std::string_view command;
  FailureLogging logging;
};

// Every command of the page, once each, in byte order of the names.
[[nodiscard]] std::span<const CommandLogging> command_failure_logging();
// The rule of one command, or nothing for a name that is no command.
[[nodiscard]] std::optional<FailureLogging> failure_logging_of(std::string_view command);

}  // namespace brimvale::app
