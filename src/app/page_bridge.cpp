/*
 * Takes one message from the page through a size check, parsing and routing to an answer line. A
 * command starting with "plugin:" runs at once on the calling thread against the endpoint's grant
 * and listeners, while other commands go to invoke_command, whose completion writes the answer.
 * Events go the other way: a transport asks BridgeListeners whether the page wants a name, then
 * sends what event_message builds.
 */
#include "app/page_bridge.h"

#include "app/bridge_limits.h"
#include "app/dispatcher.h"
#include "app/headless_session.h"
#include "util/json_write.h"

namespace brimvale::app {

namespace {

constexpr std::string_view kShellOperationPrefix = "plugin:";

struct ListenArguments {
  std::string event;
  std::uint64_t id = 0;
};

std::expected<ListenArguments, std::string> read_listen_arguments(const json::Value& args) {
  const json::Value* event = args.find("event");
  const json::Value* id = args.find("eventId");
  const auto* name = event == nullptr ? nullptr : std::get_if<std::string>(&event->data);
  // The id must be held as an unsigned 64-bit integer; a value parsed into another type is refused
  // like a missing one.
  const auto* number = id == nullptr ? nullptr : std::get_if<std::uint64_t>(&id->data);
  if (name == nullptr || number == nullptr)
    return std::unexpected("invalid args for plugin:event: expected a string `event` and an integer `eventId`");
  return ListenArguments{*name, *number};
}

// The shell's own operations: only those the grant allows this caller run, and of those the shell
// implements hearing events.
CommandReply run_shell_operation(const RequestLine& request, const BridgeEndpoint& endpoint) {
  // The grant is asked before the arguments are read, so a refused operation gets the refusal text
  // even when its arguments are bad.
  if (!endpoint.grant.allows(request.command, endpoint.caller))
    return std::unexpected(IpcValue(shell_operation_refusal(request.command)));
  auto args = read_listen_arguments(request.args);
  if (!args) return std::unexpected(IpcValue(args.error()));
  if (request.command == kEventListen) {
    endpoint.listeners.listen(args->event, args->id);
  } else {
    // Whatever granted name is not kEventListen lands here, so widening the grant needs a branch
    // of its own.
    endpoint.listeners.unlisten(args->event, args->id);
  }
  return IpcValue(args->id);
}

}  // namespace

void BridgeListeners::listen(std::string event, std::uint64_t id) {
  const std::lock_guard hold(mutex_);
  listeners_[std::move(event)].insert(id);
}

void BridgeListeners::unlisten(std::string_view event, std::uint64_t id) {
  const std::lock_guard hold(mutex_);
  const auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  found->second.erase(id);
  // An empty set must go, since wants tests for the key alone and would keep reporting the event
  // as heard.
  if (found->second.empty()) listeners_.erase(found);
}

bool BridgeListeners::wants(std::string_view event) const {
  const std::lock_guard hold(mutex_);
  return listeners_.contains(event);
}

void handle_bridge_message(std::string_view message, const BridgeEndpoint& endpoint,
                           std::span<const CommandEntry> table, CommandContext& context,
                           std::function<void(std::string reply)> answer) {
  if (message.size() > kBridgeMessageLimit) {
    // An oversized message is not parsed, so its id is unknown and the answer carries a null one.
    answer(reply_line(nullptr, std::unexpected(IpcValue(std::string(kMalformedRequestPrefix) + "longer than the limit"))));
    return;
  }
  auto request = read_request(message);
  if (!request) {
    const CommandReply rejected =
        std::unexpected(IpcValue(std::string(kMalformedRequestPrefix) + request.error().reason));
    answer(reply_line(request.error().id, rejected));
    return;
  }
  if (request->command.starts_with(kShellOperationPrefix)) {
    answer(reply_line(request->id, run_shell_operation(*request, endpoint)));
    return;
  }
  invoke_command(table, context, request->command, std::move(request->args),
                 [answer = std::move(answer), id = std::move(request->id)](CommandReply reply) {
                   answer(reply_line(id, reply));
                 });
}

std::string event_message(std::string_view name, const nlohmann::ordered_json& payload) {
  IpcValue message;
  message["event"] = name;
  message["payload"] = payload;
  return to_compact_json(message);
}

}  // namespace brimvale::app
