#pragma once
// Matches a named call against a command table and runs the command it names.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "app/command.h"

namespace brimvale::app {

// Answers one call exactly once. For a task it is called on a worker thread.
using Responder = std::function<void(CommandReply reply)>;

enum class Dispatch : std::uint8_t { Handled, NotHandled };

// The command whose name equals `name` byte for byte, or null. Nothing is trimmed or case-folded.
[[nodiscard]] const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// Runs the named command: a sync body answers before this returns; a task is started on the context's
// executor and answers when it ends. A name outside the table is left unanswered (NotHandled).
[[nodiscard]] Dispatch dispatch_command(std::span<const CommandEntry> table, CommandContext& context,
                                        std::string_view name, ArgumentPayload args, const Responder& respond);

// The error value of a call whose name matches no command: a plain JSON string.
[[nodiscard]] IpcValue command_not_found_value(std::string_view name);

// What the bridge does with a call: dispatch it, and reject a name that matches nothing.
void invoke_command(std::span<const CommandEntry> table, CommandContext& context, std::string_view name,
                    ArgumentPayload args, const Responder& respond);

}  // namespace brimvale::app
