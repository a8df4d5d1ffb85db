// The page's bridge whichever transport carries it: the grant of the shell's own operations, the
// events a page listens to, and the application's commands answered in the request line's form.

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_context.h"
#include "app/bridge_limits.h"
#include "app/page_bridge.h"

namespace brimvale::app {
namespace {

// Messages go into handle_bridge_message as text and the reply is parsed back, with no transport
// in between. BridgeFixture supplies the grant, a table with one command and the listener set. The
// endpoint is built anew for each send, but `listeners` lives as long as the case, so a listen in
// one message is seen by the next. Cases check the reply and, where listening matters, that set
// too, to show that a refused operation left no trace.
class NoBridgeEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

CommandReply answer_pong(const CommandCall&) { return IpcValue("pong"); }
constexpr CommandEntry kTable[] = {{"ping", &answer_pong}};

struct BridgeFixture : ::testing::Test {
  asio::io_context tasks;
  NoBridgeEvents events;
  // Members are initialised in declaration order, so `tasks` and `events` must stay above the
  // context that is built from them.
  CommandContext context{events, tasks.get_executor()};
  AppContext app_context = build_app_context(embedded_page());
  BridgeListeners listeners;

  nlohmann::json send(std::string_view message, BridgeCaller caller = {"main", true}) {
    std::vector<std::string> replies;
    const BridgeEndpoint endpoint{app_context.grant, std::move(caller), listeners};
    handle_bridge_message(message, endpoint, kTable, context, [&](std::string reply) { replies.push_back(reply); });
    // Nothing runs `tasks`, so the one reply must arrive within the call itself; a second reply
    // fails here as well.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? nlohmann::json() : nlohmann::json::parse(replies.front());
  }
};

TEST_F(BridgeFixture, TheApplicationsCommandsNeedNoGrant) {
  EXPECT_EQ(send(R"({"id":7,"command":"ping"})"), nlohmann::json::parse(R"({"id":7,"ok":"pong"})"));
  // The same kind of caller that is refused a shell operation below still gets its pong.
  EXPECT_EQ(send(R"({"id":8,"command":"ping"})", {"other", false})["ok"], "pong");
  EXPECT_EQ(send(R"({"id":9,"command":"no_such"})")["err"], "Command no_such not found");
}

TEST_F(BridgeFixture, ShellOperationsOutsideTheGrantAreRefusedAndRunNothing) {
  struct Case {
    std::string command;
    BridgeCaller caller;
  };
  // The first five operations are refused even to the main window. The last two use listen, which
  // that window may call, and change only the label or the flag.
  const std::vector<Case> cases = {
      {"plugin:window|close", {"main", true}},
      {"plugin:window|hide", {"main", true}},
      {"plugin:window|set_size", {"main", true}},
      {"plugin:opener|open_url", {"main", true}},
      {"plugin:updater|check", {"main", true}},
      {"plugin:event|listen", {"settings", true}},
      {"plugin:event|listen", {"main", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.caller.window_label);
    // Every command gets arguments that would be valid for listen, so a wrongly allowed listen
    // would register navigate-view and show up in wants().
    const auto reply = send(R"({"id":1,"command":")" + c.command + R"(","args":{"event":"navigate-view","eventId":1}})",
                            c.caller);
    EXPECT_EQ(reply["err"], shell_operation_refusal(c.command));
    EXPECT_FALSE(listeners.wants("navigate-view"));
  }
}

TEST_F(BridgeFixture, APageHearsOnlyTheEventsItListensTo) {
  EXPECT_EQ(send(R"({"id":1,"command":"plugin:event|listen","args":{"event":"navigate-view","eventId":3}})")["ok"], 3);
  EXPECT_EQ(send(R"({"id":2,"command":"plugin:event|listen","args":{"event":"navigate-view","eventId":4}})")["ok"], 4);
  EXPECT_TRUE(listeners.wants("navigate-view"));
  EXPECT_FALSE(listeners.wants("app-lifecycle"));

  // Listeners are counted by id: removing 3 leaves 4, so the event is still wanted until 4 goes
  // too.
  EXPECT_EQ(send(R"({"id":3,"command":"plugin:event|unlisten","args":{"event":"navigate-view","eventId":3}})")["ok"], 3);
  EXPECT_TRUE(listeners.wants("navigate-view"));
  EXPECT_EQ(send(R"({"id":4,"command":"plugin:event|unlisten","args":{"event":"navigate-view","eventId":4}})")["ok"], 4);
  EXPECT_FALSE(listeners.wants("navigate-view"));

  EXPECT_TRUE(send(R"({"id":5,"command":"plugin:event|listen","args":{"event":"x"}})").contains("err"));
}

TEST_F(BridgeFixture, AMessageThatIsNoRequestIsAnsweredAndRunsNothing) {
  EXPECT_EQ(send("not json")["id"], nullptr);
  EXPECT_TRUE(send("not json")["err"].get<std::string>().starts_with("malformed request line: "));
  // This one is valid JSON without a command, so its id can be given back, unlike the unparsable
  // text above.
  EXPECT_EQ(send(R"({"id":2})")["id"], 2);

  std::string huge = R"({"id":1,"command":"ping","args":{"text":")";
  // The filler alone reaches the limit, so the whole message exceeds it. It is otherwise a
  // well-formed ping, which leaves its size as the reason for the error.
  huge.append(kBridgeMessageLimit, 'x');
  huge += "\"}}";
  EXPECT_TRUE(send(huge).contains("err"));
}

TEST_F(BridgeFixture, EventMessagesCarryTheNameAndPayload) {
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(event_message("navigate-view", "overview"), R"({"event":"navigate-view","payload":"overview"})");
}

}  // namespace
}  // namespace brimvale::app
