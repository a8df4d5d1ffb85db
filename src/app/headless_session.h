#pragma once
// The line protocol that drives the application without a window, for tests and tools.
//
// In: one JSON object a line, {"id": ID, "command": NAME, "args": {...}}. "args" may be left out and
// then means {}, or be null; other keys are ignored; blank lines are skipped. An id holding a number
// that is no 64-bit integer is refused, since it could not be echoed as sent.
// Out: {"id": ID, "ok": RESULT} or {"id": ID, "err": VALUE}, VALUE being what the page would receive,
// and {"event": NAME, "payload": PAYLOAD} for every event. ID is echoed as it was parsed.
// The line is read by the strict JSON reader; "args" reaches the command as its value tree (each key
// once, the later of a repeated one, integers with their exact kind), as the page's calls do.
// A line that is no such request is answered {"id": ID-or-null, "err": "malformed request line: ..."}
// and the session goes on with the next line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <mutex>
#include <span>
#include <string_view>

#include "app/command.h"
#include "app/event_sink.h"
#include "app/line_output.h"

namespace brimvale::app {

inline constexpr std::string_view kMalformedRequestPrefix = "malformed request line: ";

// One request line, read.
struct RequestLine {
  IpcValue id;
  std::string command;
  json::Value args;
};

// Why a line is no request; `id` is null when the line gave none.
struct RequestRejection {
  IpcValue id;
  std::string reason;
};

[[nodiscard]] std::expected<RequestLine, RequestRejection> read_request(std::string_view line);

// The answer line of the call `id`.
[[nodiscard]] std::string reply_line(const IpcValue& id, const CommandReply& reply);

// Events as protocol lines.
class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(LineSink& out) : out_(out) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  LineSink& out_;
};

// What a call still running when the driver ends is answered with.
inline constexpr std::string_view kCancelledAtQuitText =
    "cancelled at quit: the driver ended before this request finished";

// The calls whose answers are still to be written, so a driver can wait for them before it ends and
// answer the rest itself: every request line gets exactly one answer.
class PendingReplies {
 public:
  // A call with `id` whose answer is to come; the number is handed back to `answer`.
  [[nodiscard]] std::uint64_t begin(IpcValue id);
  // Writes the call's answer, unless the driver answered it already.
  void answer(std::uint64_t call, LineSink& out, const CommandReply& reply);
  // True when none is pending, at once or within `limit`.
  bool wait_idle(std::chrono::milliseconds limit);
  // Answers every call still pending with kCancelledAtQuitText, in the order they began; answers that
  // come later are dropped.
  void cancel_remaining(LineSink& out);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, IpcValue> pending_;  // by the number `begin` gave
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

// Handles one input line: answers it through `out` now (sync command, malformed line) or when its task
// ends. With `pending`, the call counts as pending until its answer is written.
void handle_request_line(std::string_view line, std::span<const CommandEntry> table, CommandContext& context,
                         LineSink& out, PendingReplies* pending = nullptr);

// Reads requests from `in` until it ends, waits for the answers of running tasks, and returns the exit code.
[[nodiscard]] int run_headless_session(std::istream& in, LineSink& out, std::span<const CommandEntry> table);

}  // namespace brimvale::app
