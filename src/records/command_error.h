#pragma once
// The error record every command shares: an `AppError` becomes a `CommandError` only here, at the
// command boundary, where its text is redacted once.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/app_error.h"

namespace brimvale {

enum class ErrorCode : std::uint8_t {
  TunStartFailed,
  CoreError,
  StateConflict,
  PlatformError,
  InvalidInput,
  NotFound,
  IoError,
  SubscriptionError,
  UpdateError,
  ConfigError,
  NetworkCheckFailed,
};

// Where a failure happened.
enum class ErrorStage : std::uint8_t {
  TunInterface,
  TunRoute,
  TunDns,
  TunInternet,
  TunCancelled,
  Runtime,
  Platform,
  Input,
  State,
  Storage,
  Subscription,
  Update,
  Config,
  Network,
};

// "TUN_START_FAILED", "CORE_ERROR", ...
[[nodiscard]] std::string_view error_code_word(ErrorCode code);
// "tun_interface", "runtime", "storage", ...
[[nodiscard]] std::string_view error_stage_word(ErrorStage stage);

// What the user is shown. `action` names the page's way out: "retry", "refresh", "settings",
// "profiles", "subscriptions", "diagnostics" or "details".
struct UserMessage {
  std::string title;
  std::string description;
  std::string action;
  std::string details;  // the same redacted text as the error's `message`

  bool operator==(const UserMessage&) const = default;
};

struct CommandError {
  ErrorCode code = ErrorCode::IoError;
  ErrorStage stage = ErrorStage::Storage;
  std::string message;  // display text after redact_app_log_text
  bool retryable = false;
  UserMessage user_message;

  bool operator==(const CommandError&) const = default;
};

[[nodiscard]] ErrorCode error_code_of(const AppError& error);
[[nodiscard]] ErrorStage error_stage_of(const AppError& error);

// The error as text, before redaction: a prefix per kind ("文件操作失败: ", "TUN 路由接管检查: ", none for
// a start-up failure) and the error's own text. For log lines and wherever an error is shown as text.
[[nodiscard]] std::string error_display_text(const AppError& error);

// Title, description and action by kind (and TUN stage, start-up reason and restore state); details
// are the redacted display text.
[[nodiscard]] UserMessage user_message_for_error(const AppError& error);

[[nodiscard]] CommandError to_command_error(const AppError& error);

// Generic JSON objects, so their keys come out sorted by byte value: the form the command bridge takes.
[[nodiscard]] nlohmann::json user_message_to_json_value(const UserMessage& message);
[[nodiscard]] nlohmann::json command_error_to_json_value(const CommandError& error);

// A user message written as a record of its own: keys in declared order (title, description, action, details).
[[nodiscard]] nlohmann::ordered_json user_message_to_record(const UserMessage& message);

// The one place a command's error is handed to the bridge. Should building the object fail, the bridge
// gets the JSON library's error text as a JSON string instead.
[[nodiscard]] nlohmann::json error_to_ipc_value(const CommandError& error);

}  // namespace brimvale
