// Name matching, sync and task bodies, and the not-found rejection of the command dispatcher.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace brimvale::app {
namespace {

brimvale::json::Value parsed_tree(std::string_view text) { return brimvale::json::parse_value_tree(text).value(); }

const brimvale::json::Value kNoArguments{brimvale::json::Object{}};

// The command context needs an event sink; this one drops what it gets, as these tests look at
// replies only.
class NoDispatchEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Records every answer, so a test sees both the value and how often the responder was called.
struct Answers {
  std::vector<CommandReply> replies;
  // The responder keeps a pointer to this object, so the object must stay in place until the last
  // task that may answer has run.
  Responder responder() {
    return [this](CommandReply reply) { replies.push_back(std::move(reply)); };
  }
};

// The context is built from the sink and the executor of `tasks`, so both are declared before it.
// Nothing runs `tasks` by itself: a task body makes progress only when a test calls run().
struct DispatchFixture : ::testing::Test {
  asio::io_context tasks;
  NoDispatchEvents events;
  CommandContext context{events, tasks.get_executor()};
  Answers answers;
};

using DispatcherTest = DispatchFixture;

TEST_F(DispatcherTest, AppInfoAnswersTheFourFixedFieldsInOrderWhateverTheArguments) {
  // An object with a field of the answer, an array, a string and null: the command must not look
  // at its arguments, not even to reject a wrong type.
  for (const char* args : {"{}", "{\"productName\":\"x\"}", "[1,2]", "\"text\"", "null"}) {
    SCOPED_TRACE(args);
    answers.replies.clear();
    invoke_command(command_table(), context, "app_info", parsed_tree(args), answers.responder());
    ASSERT_EQ(answers.replies.size(), 1U);
    ASSERT_TRUE(answers.replies[0].has_value());
    // Compared as compact text, so the order of the fields counts as well as their values.
    EXPECT_EQ(to_compact_json(*answers.replies[0]),
              R"({"productName":"Brimvale","version":"0.7.54","targetOs":"windows","targetArch":"x86_64"})");
  }
}

TEST_F(DispatcherTest, OnlyTheExactNameMatchesAndAnyOtherIsRejectedAsNotFound) {
  // The length 9 keeps the trailing NUL in one of the names. Without it the string would end at
  // the NUL and be the exact name "app_info".
  const std::string near_misses[] = {
      "App_info", "APP_INFO", "app_Info", "app_info ", " app_info", "app_inf", "app_infoo",
      "app-info", "appinfo",  "",         std::string("app_info\0", 9),     "app_info\n",
      "Get_settings",
  };
  for (const std::string& name : near_misses) {
    SCOPED_TRACE(name);
    answers.replies.clear();
    EXPECT_EQ(find_command(command_table(), name), nullptr);
    // The two entry points differ on an unknown name: dispatch_command reports NotHandled and
    // leaves the responder alone, while invoke_command below answers the rejection itself.
    EXPECT_EQ(dispatch_command(command_table(), context, name, kNoArguments, answers.responder()),
              Dispatch::NotHandled);
    EXPECT_TRUE(answers.replies.empty()) << "an unmatched name must be left for the bridge to reject";

    invoke_command(command_table(), context, name, kNoArguments, answers.responder());
    ASSERT_EQ(answers.replies.size(), 1U);
    ASSERT_FALSE(answers.replies[0].has_value());
    const IpcValue& rejection = answers.replies[0].error();
    ASSERT_TRUE(rejection.is_string()) << "the page receives a plain string, not a record";
    // The name is put in unchanged, blanks, newline and NUL included; the empty name gives two
    // blanks in a row.
    EXPECT_EQ(rejection.get<std::string>(), "Command " + name + " not found");
  }
}

TEST(CommandTable, EveryNameOccursOnceAndIsFoundAsItself) {
  for (const CommandEntry& entry : command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    // Comparing addresses is what finds duplicates: the lookup returns one entry per name, so of
    // two entries with the same name at least one would not get itself back.
    EXPECT_EQ(find_command(command_table(), entry.name), &entry);
  }
}

// A table of our own shows how the engine runs the two kinds of body.
CommandReply echo_call(const CommandCall& call) {
  // Shows what the body was given. std::get throws if the arguments are not held as a parsed JSON
  // value.
  IpcValue seen;
  seen["command"] = call.command;
  seen["args"] = brimvale::to_json_value(std::get<brimvale::json::Value>(call.args));
  return seen;
}

// A refusal travels as the unexpected side of the reply, here a record and not a string.
CommandReply refuse_call(const CommandCall&) {
  IpcValue record;
  record["code"] = "STATE_CONFLICT";
  record["message"] = "busy";
  return std::unexpected(record);
}

// Takes the call by value, so the coroutine frame holds its own parameter. The body runs after the
// dispatcher has returned, when a reference could already dangle.
asio::awaitable<CommandReply> echo_task(CommandCall call) { co_return echo_call(call); }

asio::awaitable<CommandReply> refuse_task(CommandCall call) { co_return refuse_call(call); }

asio::awaitable<CommandReply> throwing_task(CommandCall) {
  throw std::runtime_error("a body that should have returned its failure");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // plain call and not the awaited body.
  co_return IpcValue();
}

// Pairs a sync and a task body for success and for refusal, so both kinds can be held to the same
// outcomes.
constexpr CommandEntry kEngineTable[] = {
    {"echo_call", SyncCommand{&echo_call}},     {"refuse_call", SyncCommand{&refuse_call}},
    {"echo_task", TaskCommand{&echo_task}},     {"refuse_task", TaskCommand{&refuse_task}},
    {"throwing_task", TaskCommand{&throwing_task}},
};

using DispatcherEngineTest = DispatchFixture;

TEST_F(DispatcherEngineTest, BodiesGetTheirNameAndArgumentsAndTheirOutcomeReachesTheResponderOnce) {
  struct Case {
    const char* name;
    bool task;
    const char* answer;  // compact JSON of the value answered
    bool ok;
  };
  const Case cases[] = {
      {"echo_call", false, R"({"command":"echo_call","args":{"k":[1,"v"]}})", true},
      {"refuse_call", false, R"({"code":"STATE_CONFLICT","message":"busy"})", false},
      {"echo_task", true, R"({"command":"echo_task","args":{"k":[1,"v"]}})", true},
      {"refuse_task", true, R"({"code":"STATE_CONFLICT","message":"busy"})", false},
      {"throwing_task", true, R"("command throwing_task ended with an internal fault")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.replies.clear();
    // Once run() is out of work the context counts as stopped, and a later run() returns at once.
    // Without the restart, the second task case would never get its answer.
    tasks.restart();
    EXPECT_EQ(dispatch_command(kEngineTable, context, c.name, parsed_tree(R"({"k":[1,"v"]})"),
                               answers.responder()),
              Dispatch::Handled);
    // A task is only started: the dispatcher returns before its body has run.
    EXPECT_EQ(answers.replies.size(), c.task ? 0U : 1U);
    // Finishes a started task. For a sync case there is nothing to run, and the count below shows
    // that no second answer came.
    tasks.run();
    ASSERT_EQ(answers.replies.size(), 1U);
    const CommandReply& reply = answers.replies[0];
    EXPECT_EQ(reply.has_value(), c.ok);
    // The thrown exception arrives as an error string that names the command; the exception's own
    // text is not in it.
    EXPECT_EQ(to_compact_json(reply ? *reply : reply.error()), c.answer);
  }
}

TEST_F(DispatcherEngineTest, ASlowTaskDoesNotHoldBackALaterSyncCommand) {
  // Dispatched first but left waiting, since `tasks` is not run until later.
  EXPECT_EQ(dispatch_command(kEngineTable, context, "echo_task", kNoArguments, answers.responder()),
            Dispatch::Handled);
  EXPECT_EQ(dispatch_command(kEngineTable, context, "echo_call", kNoArguments, answers.responder()),
            Dispatch::Handled);
  // Replies are kept in the order of completion, so the later sync command comes first.
  ASSERT_EQ(answers.replies.size(), 1U);
  EXPECT_EQ((*answers.replies[0])["command"], "echo_call");
  tasks.run();
  ASSERT_EQ(answers.replies.size(), 2U);
  EXPECT_EQ((*answers.replies[1])["command"], "echo_task");
}

}  // namespace
}  // namespace brimvale::app
