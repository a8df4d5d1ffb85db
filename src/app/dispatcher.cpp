/*
 * Finds a command by name and runs it in one of two ways. A sync body answers on the calling
 * thread before the dispatch returns; a task is spawned on the context's executor and answers from
 * its completion handler. Both send their reply through the same responder.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

namespace brimvale::app {

namespace {

// A body reports failure as its error value; an escaping exception is a bug, but the page still gets
// an answer rather than a call that never settles.
IpcValue escaped_exception_value(std::string_view command) {
  return fmt::format("command {} ended with an internal fault", command);
}

void run_task(TaskCommand body, CommandCall call, const Responder& respond) {
  // Copied out before the call is moved into the body, because the completion handler still needs
  // the name if the body throws.
  const std::string_view command = call.command;
  const asio::any_io_executor executor = call.context.tasks;
  asio::co_spawn(executor, body(std::move(call)),
                 [respond, command](std::exception_ptr fault, CommandReply reply) {
                   // When an exception escaped, `reply` is only a default value, so it must not be
                   // sent.
                   if (fault) {
                     respond(std::unexpected(escaped_exception_value(command)));
                     return;
                   }
                   respond(std::move(reply));
                 });
}

}  // namespace

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  const auto found = std::ranges::find(table, name, &CommandEntry::name);
  return found == table.end() ? nullptr : &*found;
}

Dispatch dispatch_command(std::span<const CommandEntry> table, CommandContext& context, std::string_view name,
                          ArgumentPayload args, const Responder& respond) {
  const CommandEntry* entry = find_command(table, name);
  if (entry == nullptr) return Dispatch::NotHandled;
  // The call carries the table's name instead of the caller's, so a task that outlives this
  // function does not depend on the string the caller passed.
  CommandCall call{entry->name, std::move(args), context};
  if (const auto* sync = std::get_if<SyncCommand>(&entry->body)) {
    respond((*sync)(call));
  } else {
    run_task(std::get<TaskCommand>(entry->body), std::move(call), respond);
  }
  return Dispatch::Handled;
}

IpcValue command_not_found_value(std::string_view name) { return fmt::format("Command {} not found", name); }

void invoke_command(std::span<const CommandEntry> table, CommandContext& context, std::string_view name,
                    ArgumentPayload args, const Responder& respond) {
  if (dispatch_command(table, context, name, std::move(args), respond) == Dispatch::NotHandled) {
    respond(std::unexpected(command_not_found_value(name)));
  }
}

}  // namespace brimvale::app
