#pragma once
// The page's bridge to the native side, the same whichever transport carries it (the window's script
// messages, or the served page's WebSocket).
//
// A message from the page is a request of the headless driver's form (headless_session.h),
// {"id": ID, "command": NAME, "args": {...}}, answered once with {"id": ID, "ok": RESULT} or
// {"id": ID, "err": VALUE}. A NAME of the shell's own ("plugin:MODULE|COMMAND") is checked against the
// page's permission grant: only hearing events is granted, and everything else is refused without
// running. Every other NAME is one of the application's commands. Events reach the page as
// {"event": NAME, "payload": PAYLOAD}, and only those it listens to.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "app/command.h"

namespace brimvale::app {

// The events one page listens to, by the listener ids the page gave. Any thread may use it.
class BridgeListeners {
 public:
  void listen(std::string event, std::uint64_t id);
  void unlisten(std::string_view event, std::uint64_t id);
  [[nodiscard]] bool wants(std::string_view event) const;

 private:
  mutable std::mutex mutex_;  // guards listeners_
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

// What a transport gives the bridge: who calls, what it may call, and how the page's events are kept.
struct BridgeEndpoint {
  const PermissionGrant& grant;
  BridgeCaller caller;
  BridgeListeners& listeners;
};

// Answers one message from the page through `answer` (on this thread, or on a task's thread later).
void handle_bridge_message(std::string_view message, const BridgeEndpoint& endpoint,
                           std::span<const CommandEntry> table, CommandContext& context,
                           std::function<void(std::string reply)> answer);

// The message that carries one event to the page.
[[nodiscard]] std::string event_message(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace brimvale::app
