// The headless line protocol: what each input line is answered with.

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/headless_session.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace brimvale::app {
namespace {

// Feeds request lines to the headless session and compares the reply lines it writes.
// HeadlessSessionTest passes one line at a time to handle_request_line with a two-command table,
// runs the io_context until its work is done, and reads what RecordedLines collected; replies and
// emitted events share that sink. The later tests drive run_headless_session over a whole input
// stream, and PendingReplies directly, to pin how a session ends. Recorded lines accumulate, so a
// test that sends several requests through one fixture clears them in between.
class RecordedLines final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    const std::scoped_lock lock(mutex_);
    lines_.emplace_back(line);
  }
  void clear() {
    const std::scoped_lock lock(mutex_);
    lines_.clear();
  }
  // Returns a copy made under the lock, so the caller can search it while other threads may still
  // write.
  std::vector<std::string> lines() {
    const std::scoped_lock lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

CommandReply echo_args(const CommandCall& call) {
  // std::get throws if the call's arguments are held as another alternative than the JSON tree, so
  // this command also pins the form in which arguments arrive.
  return brimvale::to_json_value(std::get<brimvale::json::Value>(call.args));
}

// The call is taken by value, so the coroutine frame keeps its own copy for as long as the task
// runs. The event is emitted before co_return, which gives the tests a fixed order to check: event
// first, then answer.
asio::awaitable<CommandReply> announce_then_answer(CommandCall call) {
  call.context.events.emit("test-progress", IpcValue::parse(R"({"step":1})"));
  co_return IpcValue("done");
}

// One command of each kind: the first returns its reply directly, the second is a coroutine that
// needs an executor to run.
constexpr CommandEntry kTable[] = {
    {"echo_args", SyncCommand{&echo_args}},
    {"announce_then_answer", TaskCommand{&announce_then_answer}},
};

struct HeadlessSessionTest : ::testing::Test {
  // Declaration order matters: events is built on out, and context on events and the executor of
  // tasks, so those members must be constructed first and destroyed last.
  asio::io_context tasks;
  RecordedLines out;
  LineEventSink events{out};
  CommandContext context{events, tasks.get_executor()};

  std::vector<std::string> answer(std::string_view line) {
    handle_request_line(line, kTable, context, out);
    // run() leaves the io_context stopped once it is out of work, and a stopped context returns
    // from run() at once. Without restart(), a task started by a second call in the same test
    // would never run.
    tasks.restart();
    tasks.run();
    return out.lines();
  }
};

TEST_F(HeadlessSessionTest, EchoesTheIdExactlyAsGiven) {
  // The bare integers include both ends of the 64-bit range, 18446744073709551615 unsigned and
  // -9223372036854775808 signed. One past the upper end is accepted only as a string, where no
  // number has to be represented.
  for (const char* id : {"1", "-5", "0", "\"req-7\"", "\"\"", "null", "true", "{\"a\":[]}", "[null,2]",
                         "18446744073709551615", "-9223372036854775808", "\"18446744073709551616\"",
                         "\"\xc3\xa9\\\"\\n\""}) {
    SCOPED_TRACE(id);
    out.clear();
    const std::string expected = std::string("{\"id\":") + id + ",\"ok\":{}}";
    EXPECT_EQ(answer(std::string("{\"id\":") + id + ",\"command\":\"echo_args\",\"args\":{}}"),
              std::vector<std::string>{expected});
  }
}

// The arguments are the strict reader's tree: each key once (the later of a repeated one) in byte
// order, integers beyond 64 bits as floating point, nested objects alike; the id keeps its own order.
TEST_F(HeadlessSessionTest, ArgumentsReachTheCommandAsTheStrictTreeAndDefaultToAnEmptyObject) {
  // A repeated "args" is replaced whole rather than merged: {"x":1} followed by {"y":2} reaches
  // the command as {"y":2}. An explicit null stays null, while leaving "args" out gives {}.
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"command":"echo_args"})", R"({"id":1,"ok":{}})"},
      {R"({"id":1,"command":"echo_args","args":{"b":1,"a":[2]}})", R"({"id":1,"ok":{"a":[2],"b":1}})"},
      {R"({"id":1,"command":"echo_args","args":{"a":1,"a":{"y":0,"x":0,"y":2}}})", R"({"id":1,"ok":{"a":{"x":0,"y":2}}})"},
      {R"({"id":1,"command":"echo_args","args":{"n":18446744073709551616,"m":-1}})",
       R"({"id":1,"ok":{"m":-1,"n":1.8446744073709552e19}})"},
      {R"({"id":{"z":1,"a":2},"command":"echo_args","args":{}})", R"({"id":{"z":1,"a":2},"ok":{}})"},
      {R"({"id":1,"id":2,"command":"echo_args","args":{"x":1},"args":{"y":2}})", R"({"id":2,"ok":{"y":2}})"},
      {R"({"id":1,"command":"echo_args","args":null})", R"({"id":1,"ok":null})"},
      {R"({"args":{},"extra":0,"command":"echo_args","id":1})", R"({"id":1,"ok":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    out.clear();
    EXPECT_EQ(answer(c.line), std::vector<std::string>{c.reply});
  }
}

TEST_F(HeadlessSessionTest, MalformedLinesAreAnsweredWithAnErrorLine) {
  // The id is answered as null here, because echoing a rounded number would give the driver an id
  // it never sent.
  const std::string kInexactId =
      R"({"id":null,"err":"malformed request line: \"id\" holds a number that is not an integer of 64 bits"})";
  const std::string kArgsNotObject = R"({"id":6,"err":"malformed request line: \"args\" is not an object"})";
  // Replies are matched by their start: the "not JSON (" cases stop at the parenthesis, so the
  // parser's own wording after it is not pinned.
  const struct {
    std::string line;
    std::string reply_start;
  } cases[] = {
      {"not json", R"({"id":null,"err":"malformed request line: not JSON ()"},
      {R"({"id":1,"command":"echo_args"} trailing)", R"({"id":null,"err":"malformed request line: not JSON ()"},
      {"\"id\"", R"({"id":null,"err":"malformed request line: not a JSON object"})"},
      {R"([{"id":1,"command":"echo_args"}])", R"({"id":null,"err":"malformed request line: not a JSON object"})"},
      {R"({"command":"echo_args"})", R"({"id":null,"err":"malformed request line: no \"id\""})"},
      {R"({"id":4})", R"({"id":4,"err":"malformed request line: \"command\" is not a string"})"},
      {R"({"id":4,"command":null})", R"({"id":4,"err":"malformed request line: \"command\" is not a string"})"},
      {R"({"id":4,"command":["echo_args"]})", R"({"id":4,"err":"malformed request line: \"command\" is not a string"})"},
      {"{\"id\":5,\"command\":\"echo_\xff\"}", R"({"id":5,"err":"malformed request line: not JSON ()"},
      // A line refused as a whole still answers with its id where that reads on its own.
      {R"({"id":7,"command":"echo_args","args":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}",
       R"({"id":7,"err":"malformed request line: not JSON ()"},
      {R"({"id":)" + std::string(200, '[') + std::string(200, ']') + R"(,"command":"echo_args"})",
       R"({"id":null,"err":"malformed request line: not JSON ()"},
      {R"({"id":"x","id":)" + std::string(200, '[') + std::string(200, ']') + R"(,"command":"echo_args"})",
       R"({"id":null,"err":"malformed request line: not JSON ()"},
      // Ids that would not come back as sent: beyond 64 bits, fractions, exponents, nested or not.
      {R"({"id":18446744073709551616,"command":"echo_args"})", kInexactId},
      {R"({"id":-9223372036854775809,"command":"echo_args"})", kInexactId},
      {R"({"id":1.5,"command":"echo_args"})", kInexactId},
      {R"({"id":1e2,"command":"echo_args"})", kInexactId},
      {R"({"id":{"n":[123456789012345678901234567890]},"command":"echo_args"})", kInexactId},
      // Arguments that are neither left out, null nor an object.
      {R"({"id":6,"command":"echo_args","args":"x"})", kArgsNotObject},
      {R"({"id":6,"command":"echo_args","args":[1]})", kArgsNotObject},
      {R"({"id":6,"command":"echo_args","args":0})", kArgsNotObject},
      {R"({"id":6,"command":"echo_args","args":false})", kArgsNotObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    out.clear();
    const auto lines = answer(c.line);
    // Stops this test before lines[0] is read from an empty vector, and also catches a line
    // answered twice.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with(c.reply_start)) << lines[0];
    EXPECT_TRUE(utf8::is_valid(lines[0])) << "an error line quoting bad input must still be valid UTF-8";
  }
}

TEST_F(HeadlessSessionTest, BlankLinesAreSkipped) {
  // No clear() is needed between these, since nothing may be written; one stray reply would fail
  // the remaining inputs too.
  for (const char* line : {"", " ", "\t", "\r", "  \r"}) {
    EXPECT_TRUE(answer(line).empty()) << '"' << line << '"';
  }
}

TEST_F(HeadlessSessionTest, UnknownCommandsGetTheNotFoundStringWithTheNameAsSent) {
  // The table holds echo_args, so the capital E alone makes the lookup fail: names are matched by
  // case.
  EXPECT_EQ(answer(R"({"id":9,"command":"Echo_args","args":{}})"),
            std::vector<std::string>{R"({"id":9,"err":"Command Echo_args not found"})"});
}

TEST(HeadlessSessionRun, EventsAreLinesAndEndOfInputWaitsForRunningTasks) {
  RecordedLines out;
  std::istringstream in(
      "{\"id\":1,\"command\":\"announce_then_answer\",\"args\":{}}\n"
      "{\"id\":2,\"command\":\"echo_args\",\"args\":{\"x\":true}}\n");
  // The input ends right after the second request, so the task's lines can only be complete if the
  // session waits for it before returning 0.
  EXPECT_EQ(run_headless_session(in, out, kTable), 0);
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3U);
  // The sync answer may come before or after the task's lines; the task's event always precedes its answer.
  const auto event = std::ranges::find(lines, R"({"event":"test-progress","payload":{"step":1}})");
  const auto task_answer = std::ranges::find(lines, R"({"id":1,"ok":"done"})");
  // Both finds must succeed before the order is compared: a missing answer would be lines.end(),
  // and any found event lies before that, so the comparison would pass wrongly.
  ASSERT_NE(event, lines.end());
  ASSERT_NE(task_answer, lines.end());
  EXPECT_LT(event, task_answer);
  EXPECT_NE(std::ranges::find(lines, R"({"id":2,"ok":{"x":true}})"), lines.end());
}

// What a driver ending its session relies on: every request line gets exactly one answer, its own
// when it comes in time, the driver's cancellation otherwise, and a late answer is not written twice.
TEST(HeadlessPendingReplies, CallsStillRunningAtTheEndAreAnsweredOnceAsCancelled) {
  RecordedLines out;
  PendingReplies pending;
  const auto first = pending.begin(IpcValue(1));
  const auto second = pending.begin(IpcValue("two"));
  const auto third = pending.begin(IpcValue(3));
  // A zero timeout only asks for the current state: three calls are open, so the answer is false.
  EXPECT_FALSE(pending.wait_idle(std::chrono::milliseconds(0)));
  pending.answer(second, out, IpcValue("done"));
  // The second call was closed by the answer above, so this one must add no line.
  pending.answer(second, out, IpcValue("again"));

  // Only the calls with ids 1 and 3 are still open; they are answered in the order they began,
  // after which nothing is pending.
  pending.cancel_remaining(out);
  EXPECT_TRUE(pending.wait_idle(std::chrono::milliseconds(0)));
  // Both calls were already answered by the cancellation, so these results are dropped.
  pending.answer(first, out, IpcValue("late"));
  pending.answer(third, out, IpcValue("late"));
  // Serialised as a JSON string, the text brings its own quotes and escapes and can be spliced
  // straight after "err": in the expected lines.
  const std::string cancelled = to_compact_json(IpcValue(std::string(kCancelledAtQuitText)));
  EXPECT_EQ(out.lines(), (std::vector<std::string>{R"({"id":"two","ok":"done"})", R"({"id":1,"err":)" + cancelled + "}",
                                                   R"({"id":3,"err":)" + cancelled + "}"}));
}

}  // namespace
}  // namespace brimvale::app
