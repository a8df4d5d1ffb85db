#pragma once
// The shape of one named command: what a body receives and how it answers.
//
// A body either answers on the delivering thread (SyncCommand) or runs as a coroutine on the task
// executor (TaskCommand). Either way its outcome is a CommandReply: the success value, or the error
// value exactly as the page receives it (a CommandError record as JSON, or an argument error string).
// Arguments are read inside the body, first thing, so a task reads them on its own thread
// (app/arguments.h).

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/event_sink.h"
#include "util/json_value.h"

namespace brimvale::app {

using IpcValue = nlohmann::ordered_json;
using CommandReply = std::expected<IpcValue, IpcValue>;

// A payload of raw bytes, which the bridge lets a caller send and which no command accepts.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

// What a call carries as its arguments: the value tree read strictly from the caller's text (keys
// once each, in byte order, integers with their exact kind), or raw bytes.
using ArgumentPayload = std::variant<json::Value, RawBytes>;

class Application;

// What a command reaches besides its arguments. It outlives every call, tasks included.
struct CommandContext {
  EventSink& events;
  asio::any_io_executor tasks;  // where task commands run
  // The application and its managed objects; every command of the application's table needs it.
  Application* app = nullptr;
};

struct CommandCall {
  std::string_view command;  // the table's own name: valid for the whole process
  ArgumentPayload args;      // normally an object
  CommandContext& context;
};

using SyncCommand = CommandReply (*)(const CommandCall& call);
using TaskCommand = asio::awaitable<CommandReply> (*)(CommandCall call);

struct CommandEntry {
  std::string_view name;
  std::variant<SyncCommand, TaskCommand> body;
};

}  // namespace brimvale::app
