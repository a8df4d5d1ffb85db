// Reading a command's arguments: lookup, conversion by kind, and the error a failing argument answers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/dispatcher.h"
#include "app/headless_session.h"
#include "records/enums.h"
#include "records/network.h"
#include "records/settings.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/uuid.h"

namespace brimvale::app {
namespace {

// Probe commands read their arguments through `read_args` and answer what they got as JSON, so a
// test sees either the converted values or the error string. `call()` sends a payload through
// `invoke_command` and `kTable`, runs the io_context until it has no work left and hands back the
// single reply. Most case tables build their payload with `args_with`, which alters one key of an
// otherwise valid set, so that a failure can be put down to that key. The last test enters through
// the line driver instead and covers the parsing of the request text too.
constexpr const char* kProfileId = "0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b";

// Reads one argument of every kind, in this order, and answers what it read.
CommandReply probe_args(const CommandCall& call) {
  // Types and names pair up by position, and that order is also the order of reading, which
  // decides the error reported when several arguments are bad. On a failure TRY_ARGS leaves the
  // function with the error, so the lines below see converted values only. The inner parentheses
  // keep the commas of the template list from splitting the macro's argument. `limit` goes through
  // its own reader, which is why its errors say usize where `expectedRevision` says u64.
  auto [revision, profile_id, mode, confirmed, timeout_ms, limit, url, request] =
      TRY_ARGS((read_args<std::uint64_t, Uuid, NetworkMode, bool, std::optional<std::uint32_t>,
                          ReadAs<std::optional<std::uint64_t>, brimvale::json::UsizeReader>, std::optional<std::string>,
                          Request>(
          call, "expectedRevision", "profileId", "mode", "confirmed", "timeoutMs", "limit", "url", "request")));
  IpcValue seen;
  seen["expectedRevision"] = revision;
  seen["profileId"] = profile_id.to_string();
  seen["mode"] = brimvale::json::word_of(mode);
  seen["confirmed"] = confirmed;
  // An optional that was absent or null is answered as null, so the key is present either way.
  seen["timeoutMs"] = timeout_ms;
  seen["limit"] = limit;
  seen["url"] = url;
  // The position of the action among the request's alternatives: a switch answers 2 and a stop 3.
  seen["request"] = request.action.index();
  return seen;
}

// Only optional arguments, read inside a task.
asio::awaitable<CommandReply> probe_optional(CommandCall call) {
  // The call is taken by value, so the coroutine frame owns its copy even if the caller's is gone
  // when the task runs. A coroutine may not use a plain return, hence the separate macro.
  auto [url, refresh] = CO_TRY_ARGS((read_args<std::optional<std::string>, std::optional<bool>>(call, "url", "refresh")));
  IpcValue seen;
  seen["url"] = url;
  seen["refresh"] = refresh;
  co_return seen;
}

// A record argument and a two-word enumeration, as `update_settings` and `set_manual_outbound` take them.
CommandReply probe_records(const CommandCall& call) {
  auto [settings, mode] = TRY_ARGS((read_args<PublicAppSettings, ProxyMode>(call, "settings", "mode")));
  IpcValue seen;
  // Written back from the record and not from the payload, so a key the record does not know
  // cannot reappear here.
  seen["settings"] = to_json_value(settings);
  seen["mode"] = brimvale::json::word_of(mode);
  return seen;
}

// The names here are the ones that error strings quote. Both kinds of entry are present, so
// `call()` has to cope with replies given at once and replies given by a task.
constexpr CommandEntry kTable[] = {
    {"probe_args", SyncCommand{&probe_args}},
    {"probe_records", SyncCommand{&probe_records}},
    {"probe_optional", TaskCommand{&probe_optional}},
};

// The context needs a sink, but the probes emit nothing, so whatever arrives is dropped.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// `context` refers to the two members above it, so they have to be declared, and thus constructed,
// first.
struct ArgumentsTest : ::testing::Test {
  asio::io_context tasks;
  NoEvents events;
  CommandContext context{events, tasks.get_executor()};

  CommandReply call(std::string_view command, ArgumentPayload args) {
    // Collected in a list and not in a single slot, so that a command answering twice or not at
    // all is noticed.
    std::vector<CommandReply> replies;
    invoke_command(kTable, context, command, std::move(args),
                   [&replies](CommandReply reply) { replies.push_back(std::move(reply)); });
    // Once `run()` has used up its work the io_context counts as stopped, and a further `run()`
    // would return at once. Tests call this in loops, so without the restart a task command would
    // stay unanswered from the second round on.
    tasks.restart();
    tasks.run();
    EXPECT_EQ(replies.size(), 1U);
    // With no reply the check above has already failed the test; a null value is returned because
    // `front()` on an empty vector is undefined.
    return replies.empty() ? CommandReply(IpcValue()) : std::move(replies.front());
  }
};

// The valid arguments of probe_args, key and JSON text; a case replaces or removes one of them.
const std::vector<std::pair<std::string, std::string>> kValid = {
    {"expectedRevision", "3"},
    {"profileId", std::string("\"") + kProfileId + "\""},
    {"mode", "\"tun\""},
    {"confirmed", "true"},
    {"request", R"({"action":"refresh"})"},
};

// `replacement` nullptr removes the key; a key not among the valid ones is added.
std::string args_with(const std::string& key, const char* replacement) {
  // Builds the object as text, so a case can hold number forms such as `1e2` or `-0` exactly as
  // written. For example, key `mode` with replacement `1` gives
  // `{"expectedRevision":3,"profileId":"...","mode":1,"confirmed":true,"request":{...}}`.
  std::string text = "{";
  bool replaced = false;
  auto add = [&text](const std::string& k, const std::string& v) {
    // A length above 1 means that a member already follows the opening brace.
    if (text.size() > 1) text += ',';
    text += '"' + k + "\":" + v;
  };
  for (const auto& [k, v] : kValid) {
    if (k != key) {
      add(k, v);
      continue;
    }
    // Set even when the key is being removed, or the step after the loop could not tell a removed
    // key from an unknown one.
    replaced = true;
    if (replacement != nullptr) add(k, replacement);
  }
  // Reached by the optional arguments such as `timeoutMs`, which `kValid` leaves out, and by keys
  // the command does not know.
  if (!replaced && replacement != nullptr) add(key, replacement);
  return text + "}";
}

// Meant for texts that are valid JSON; a parse failure is not turned into a reply.
brimvale::json::Value tree(std::string_view text) { return brimvale::json::parse_value_tree(text).value(); }

// An unexpected success or a non-string error becomes a marked text, so the comparison fails with
// the actual answer in its message and `get` is not called on the wrong type.
std::string error_text(const CommandReply& reply) {
  if (reply.has_value()) return "answered " + to_compact_json(*reply);
  if (!reply.error().is_string()) return "non-string error " + to_compact_json(reply.error());
  return reply.error().get<std::string>();
}

// Two kinds of refusal are told apart. A number out of range that is still an integer is an
// invalid value, as with 4294967296, one past the largest u32. A number read as floating point is
// an invalid type: `1e2` because of its exponent, and 18446744073709551616 because it is one past
// the largest u64.
TEST_F(ArgumentsTest, EachKindRefusesWhatItDoesNotAcceptWithTheCallsErrorString) {
  const struct {
    const char* key;
    const char* value;  // nullptr: the key is left out
    const char* detail;
  } cases[] = {
      {"expectedRevision", nullptr, "command probe_args missing required key expectedRevision"},
      {"expectedRevision", "null", "invalid type: null, expected u64"},
      {"expectedRevision", "-1", "invalid value: integer `-1`, expected u64"},
      {"expectedRevision", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"expectedRevision", "1e2", "invalid type: floating point `100.0`, expected u64"},
      {"expectedRevision", "\"3\"", "invalid type: string \"3\", expected u64"},
      {"expectedRevision", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"profileId", "5", "invalid type: integer `5`, expected a formatted UUID string"},
      {"profileId", "null", "invalid type: null, expected a formatted UUID string"},
      {"mode", "\"Manual\"", "unknown variant `Manual`, expected one of `manual`, `system_proxy`, `tun`"},
      {"mode", "1", "invalid type: integer `1`, expected string or map"},
      {"confirmed", "1", "invalid type: integer `1`, expected a boolean"},
      {"confirmed", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"confirmed", nullptr, "command probe_args missing required key confirmed"},
      {"timeoutMs", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"timeoutMs", "-1", "invalid value: integer `-1`, expected u32"},
      {"limit", "-1", "invalid value: integer `-1`, expected usize"},
      {"limit", "2.0", "invalid type: floating point `2.0`, expected usize"},
      {"url", "5", "invalid type: integer `5`, expected a string"},
      {"request", R"({"action":"switch"})", "missing field `mode`"},
      {"request", R"({"action":"switch","mode":"tun","x":1})", "unknown field `x`, expected `mode`"},
      {"request", R"({"action":"jump"})", "unknown variant `jump`, expected one of `refresh`, `start`, `switch`, `stop`"},
      {"request", "\"refresh\"", "invalid type: string \"refresh\", expected internally tagged enum Request"},
  };
  for (const auto& c : cases) {
    const std::string args = args_with(c.key, c.value);
    SCOPED_TRACE(args);
    // The prefix with the key and the command is the same for a missing key and for a failed
    // conversion; only the detail differs.
    EXPECT_EQ(error_text(call("probe_args", tree(args))),
              std::string("invalid args `") + c.key + "` for command `probe_args`: " + c.detail);
  }
}

// The rows sit on the edges of what is accepted: the largest u32 and u64, `-0` read as 0, a UUID
// in capitals or without hyphens that comes back in the lower-case hyphenated form, and an
// enumeration word given as a map with a null value. Text is not trimmed, and an empty `url` stays
// distinct from null. A stop tolerates a stray `mode`, though a switch refuses an unknown field.
TEST_F(ArgumentsTest, AcceptedFormsReachTheBodyConverted) {
  const struct {
    const char* key;
    const char* value;
    // Has to name a key the probe writes. It differs from `key` in the last row, where an unknown
    // argument is added and `timeoutMs` is shown to be unaffected.
    const char* seen_key;
    const char* seen;  // compact JSON of what the body read
  } cases[] = {
      {"expectedRevision", "0", "expectedRevision", "0"},
      {"expectedRevision", "18446744073709551615", "expectedRevision", "18446744073709551615"},
      {"expectedRevision", "-0", "expectedRevision", "0"},
      {"profileId", "\"0F8E3C1A5B2D4E6F9A7B1C2D3E4F5A6B\"", "profileId", "\"0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b\""},
      {"profileId", "\"0f8e3c1a5b2d4e6f9a7b1c2d3e4f5a6b\"", "profileId", "\"0f8e3c1a-5b2d-4e6f-9a7b-1c2d3e4f5a6b\""},
      {"mode", "\"manual\"", "mode", "\"manual\""},
      {"mode", R"({"system_proxy":null})", "mode", "\"system_proxy\""},
      {"timeoutMs", "4294967295", "timeoutMs", "4294967295"},
      {"timeoutMs", "null", "timeoutMs", "null"},
      {"limit", "18446744073709551615", "limit", "18446744073709551615"},
      {"url", "\"\"", "url", "\"\""},
      {"url", "\"  spaced  \"", "url", "\"  spaced  \""},
      {"url", "null", "url", "null"},
      {"request", R"({"action":"switch","mode":"tun"})", "request", "2"},
      {"request", R"({"action":"stop","mode":null})", "request", "3"},
      {"unrelated", R"({"deep":[1,2]})", "timeoutMs", "null"},
  };
  for (const auto& c : cases) {
    const std::string args = args_with(c.key, c.value);
    SCOPED_TRACE(args);
    const CommandReply reply = call("probe_args", tree(args));
    // Stops here on a refusal, since the next line reads the value of the reply.
    ASSERT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ(to_compact_json((*reply)[c.seen_key]), c.seen);
  }
}

// Each row mends the argument the row before failed on, so the blame moves from `expectedRevision`
// to `profileId` to `mode`. The bad `confirmed` stays in place throughout and goes unreported.
TEST_F(ArgumentsTest, TheFirstFailingArgumentInReadingOrderDecides) {
  // `confirmed` is read after `mode`, which is read after `expectedRevision`, whatever the payload's order.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"confirmed":1,"mode":"TUN","expectedRevision":-1})",
       "invalid args `expectedRevision` for command `probe_args`: invalid value: integer `-1`, expected u64"},
      {R"({"confirmed":1,"mode":"TUN","expectedRevision":1})",
       "invalid args `profileId` for command `probe_args`: command probe_args missing required key profileId"},
      {R"({"confirmed":1,"mode":"TUN","expectedRevision":1,"profileId":"0f8e3c1a5b2d4e6f9a7b1c2d3e4f5a6b"})",
       "invalid args `mode` for command `probe_args`: unknown variant `TUN`, expected one of `manual`, `system_proxy`, "
       "`tun`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_text(call("probe_args", tree(c.args))), c.error);
  }
}

TEST_F(ArgumentsTest, APayloadThatIsNoObjectHasNoKeys) {
  // The empty object is the yardstick: an array, a string, null and a number have to give the same
  // two answers as an object without keys.
  for (const char* payload : {"[1,2]", "\"expectedRevision\"", "null", "7", "{}"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(error_text(call("probe_args", tree(payload))),
              "invalid args `expectedRevision` for command `probe_args`: command probe_args missing required key "
              "expectedRevision");
    const CommandReply optional = call("probe_optional", tree(payload));
    ASSERT_TRUE(optional.has_value()) << error_text(optional);
    EXPECT_EQ(to_compact_json(*optional), R"({"url":null,"refresh":null})");
  }
}

// The payload's form decides and not its content: an empty one fails as well. The error names the
// first key the command reads.
TEST_F(ArgumentsTest, ARawBytesPayloadFailsBeforeAnyKeyIsLookedUp) {
  EXPECT_EQ(error_text(call("probe_args", RawBytes{{0x7b, 0x7d}})),
            "invalid args `expectedRevision` for command `probe_args`: command probe_args expected a value for key "
            "expectedRevision but the IPC call used a bytes payload");
  // Even where every argument may be absent.
  EXPECT_EQ(error_text(call("probe_optional", RawBytes{})),
            "invalid args `url` for command `probe_optional`: command probe_optional expected a value for key url but "
            "the IPC call used a bytes payload");
}

TEST_F(ArgumentsTest, AMalformedUuidFailsWithTheParsersMessage) {
  // The last group of digits is missing. The expected text is taken from the parser itself, so the
  // test pins that its message is passed on and leaves the wording to the parser.
  const auto parsed = Uuid::parse("0f8e3c1a-5b2d-4e6f-9a7b");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(error_text(call("probe_args", tree(args_with("profileId", "\"0f8e3c1a-5b2d-4e6f-9a7b\"")))),
            "invalid args `profileId` for command `probe_args`: " + parsed.error().text);
}

// The view holds the sixteen fields of the record and two keys it does not have, which are
// ignored. Given as an array, a record is read by position, so `[3]` fails on its length and not
// on its type.
TEST_F(ArgumentsTest, RecordArgumentsFollowTheirReaders) {
  constexpr const char* kView =
      R"({"schemaVersion":3,"locale":"en","theme":"dark","launchAtLogin":false,"silentStartup":true,)"
      R"("restoreLastSession":true,"showGlobalTraffic":true,"networkMode":"manual","mixedPort":7891,)"
      R"("controllerPort":9091,"updateChannel":"stable","autoCheckUpdates":true,"updateSource":"github",)"
      R"("autoDownloadUpdates":false,"diagnosticsRetentionDays":30,"appLogRetentionDays":3,)"
      R"("controllerSecret":"ignored","extra":[1]})";
  std::string without_traffic = kView;
  // 25 is the length of the removed member: 17 letters, two quotes, the colon, `true` and the
  // comma. What remains is valid JSON lacking just that field.
  without_traffic.erase(without_traffic.find(R"("showGlobalTraffic":true,)"), 25);
  const struct {
    // An owning string, because the payloads are joined at run time.
    std::string args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(R"({"mode":"ai","settings":)") + kView + "}", nullptr},
      {R"({"mode":"ai","settings":)" + without_traffic + "}",
       "invalid args `settings` for command `probe_records`: missing field `showGlobalTraffic`"},
      {R"({"mode":"ai","settings":[3]})",
       "invalid args `settings` for command `probe_records`: invalid length 1, expected struct PublicAppSettings with "
       "16 elements"},
      {std::string(R"({"mode":"Manual","settings":)") + kView + "}",
       "invalid args `mode` for command `probe_records`: unknown variant `Manual`, expected `manual` or `ai`"},
      {std::string(R"({"settings":)") + kView + "}",
       "invalid args `mode` for command `probe_records`: command probe_records missing required key mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandReply reply = call("probe_records", tree(c.args));
    if (c.error == nullptr) {
      ASSERT_TRUE(reply.has_value()) << error_text(reply);
      EXPECT_EQ((*reply)["settings"]["silentStartup"], true);
      // The payload carried this key, so its absence shows that unknown keys are dropped on the
      // way through the record.
      EXPECT_FALSE((*reply)["settings"].contains("controllerSecret"));
    } else {
      EXPECT_EQ(error_text(reply), c.error);
    }
  }
}

class Lines final : public LineSink {
 public:
  // Copies the line, as the view need not stay valid after the call.
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// A request without `args` behaves like one with no keys. In the rows with a repeated key the
// earlier value is not even checked: `1` followed by `true` passes, and the reverse order fails.
TEST_F(ArgumentsTest, TheLineDriverHandsCommandsTheStrictTree) {
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      // A repeated key keeps its later value.
      {R"({"id":1,"command":"probe_optional","args":{"refresh":1,"refresh":true}})",
       R"({"id":1,"ok":{"url":null,"refresh":true}})"},
      {R"({"id":2,"command":"probe_optional","args":{"refresh":true,"refresh":1}})",
       R"({"id":2,"err":"invalid args `refresh` for command `probe_optional`: invalid type: integer `1`, expected a boolean"})"},
      {R"({"id":3,"command":"probe_optional"})", R"({"id":3,"ok":{"url":null,"refresh":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new sink for each line, so the comparison with a single reply also catches an extra one.
    Lines out;
    handle_request_line(c.line, kTable, context, out);
    // The probe is a task, so its reply needs the io_context to run while `out` is still alive.
    tasks.restart();
    tasks.run();
    EXPECT_EQ(out.lines, std::vector<std::string>{c.reply});
  }
}

}  // namespace
}  // namespace brimvale::app
