#include "app/headless_session.h"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include <asio/thread_pool.hpp>

#include "app/dispatcher.h"
#include "app/entry.h"
#include "app/page_bridge.h"
#include "util/json_read.h"
#include "util/json_skim.h"
#include "util/json_write.h"

namespace brimvale::app {

namespace {

// The workers that carry task commands until the shared task runtime drives them.
constexpr std::size_t kTaskThreads = 2;

// The line is read once, by the strict reader, in document order: the id is echoed as written and
// the arguments become the tree a command reads them from.
std::expected<json::Value, std::string> parse_line(std::string_view line) {
  auto parsed = json::read_document<json::Value>(line);
  if (!parsed) return std::unexpected("not JSON (" + parsed.error().text + ")");
  return std::move(*parsed);
}

// The last member named `key`: a repeated envelope key keeps its later value, as in an argument tree.
json::Value* find_member(json::Object& object, std::string_view key) {
  json::Value* found = nullptr;
  for (auto& [name, value] : object)
    if (name == key) found = &value;
  return found;
}

// Whether the value holds a number the reader keeps as floating point: written back, such a number
// need not read as what was sent (an id beyond 64 bits would come back rounded).
bool holds_inexact_number(const json::Value& value) {
  if (std::holds_alternative<double>(value.data)) return true;
  if (const auto* array = std::get_if<json::Array>(&value.data)) return std::ranges::any_of(*array, holds_inexact_number);
  if (const auto* object = std::get_if<json::Object>(&value.data)) {
    return std::ranges::any_of(*object, [](const json::Member& member) { return holds_inexact_number(member.second); });
  }
  return false;
}

// The id of a line the reader refused as a whole (arguments nested past its limit, say): still the
// request's own where the line is an object whose id reads exactly on its own; else null.
IpcValue readable_id(std::string_view line) {
  const auto text = json_skim::member(line, "id");
  if (!text) return nullptr;
  const auto id = json::read_document<json::Value>(*text);
  if (!id || holds_inexact_number(*id)) return nullptr;
  return to_json_value(*id);
}

}  // namespace

std::expected<RequestLine, RequestRejection> read_request(std::string_view line) {
  auto parsed = parse_line(line);
  if (!parsed) return std::unexpected(RequestRejection{readable_id(line), std::move(parsed.error())});
  auto* envelope = std::get_if<json::Object>(&parsed->data);
  if (envelope == nullptr) return std::unexpected(RequestRejection{nullptr, "not a JSON object"});
  const json::Value* id_value = find_member(*envelope, "id");
  if (id_value == nullptr) return std::unexpected(RequestRejection{nullptr, "no \"id\""});
  if (holds_inexact_number(*id_value)) {
    return std::unexpected(RequestRejection{nullptr, "\"id\" holds a number that is not an integer of 64 bits"});
  }
  IpcValue id = to_json_value(*id_value);
  const json::Value* command = find_member(*envelope, "command");
  const auto* name = command == nullptr ? nullptr : std::get_if<std::string>(&command->data);
  if (name == nullptr) return std::unexpected(RequestRejection{std::move(id), "\"command\" is not a string"});
  json::Value* args = find_member(*envelope, "args");
  if (args != nullptr && !std::holds_alternative<std::nullptr_t>(args->data) &&
      !std::holds_alternative<json::Object>(args->data)) {
    return std::unexpected(RequestRejection{std::move(id), "\"args\" is not an object"});
  }
  return RequestLine{std::move(id), *name,
                 args == nullptr ? json::Value{json::Object{}} : json::to_value_tree(std::move(*args))};
}

std::string reply_line(const IpcValue& id, const CommandReply& reply) {
  IpcValue line;
  line["id"] = id;
  if (reply) {
    line["ok"] = *reply;
  } else {
    line["err"] = reply.error();
  }
  return to_compact_json(line);
}

namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

void LineEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  out_.write_line(event_message(name, payload));
}

std::uint64_t PendingReplies::begin(IpcValue id) {
  const std::lock_guard hold(mutex_);
  const std::uint64_t call = next_++;
  if (!closed_) pending_.emplace(call, std::move(id));
  return call;
}

void PendingReplies::answer(std::uint64_t call, LineSink& out, const CommandReply& reply) {
  std::unique_lock hold(mutex_);
  const auto found = pending_.find(call);
  if (found == pending_.end()) return;
  const IpcValue id = std::move(found->second);
  // Written before the call stops counting, so a driver that saw it idle has every answer out.
  out.write_line(reply_line(id, reply));
  pending_.erase(found);
  if (pending_.empty()) idle_.notify_all();
}

bool PendingReplies::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return idle_.wait_for(hold, limit, [this] { return pending_.empty(); });
}

void PendingReplies::cancel_remaining(LineSink& out) {
  const std::lock_guard hold(mutex_);
  closed_ = true;
  const CommandReply cancelled = std::unexpected(IpcValue(std::string(kCancelledAtQuitText)));
  for (const auto& [call, id] : pending_) out.write_line(reply_line(id, cancelled));
  pending_.clear();
  idle_.notify_all();
}

void handle_request_line(std::string_view line, std::span<const CommandEntry> table, CommandContext& context,
                         LineSink& out, PendingReplies* pending) {
  if (is_blank(line)) return;
  auto request = read_request(line);
  if (!request) {
    const RequestRejection& rejection = request.error();
    const CommandReply rejected = std::unexpected(IpcValue(std::string(kMalformedRequestPrefix) + rejection.reason));
    out.write_line(reply_line(rejection.id, rejected));
    return;
  }
  if (pending != nullptr) {
    const std::uint64_t call = pending->begin(std::move(request->id));
    auto answer = [&out, pending, call](CommandReply reply) { pending->answer(call, out, reply); };
    invoke_command(table, context, request->command, std::move(request->args), answer);
    return;
  }
  auto answer = [&out, id = std::move(request->id)](CommandReply reply) { out.write_line(reply_line(id, reply)); };
  invoke_command(table, context, request->command, std::move(request->args), answer);
}

int run_headless_session(std::istream& in, LineSink& out, std::span<const CommandEntry> table) {
  asio::thread_pool tasks(kTaskThreads);
  LineEventSink events(out);
  CommandContext context{events, tasks.get_executor()};
  std::string line;
  while (std::getline(in, line)) handle_request_line(line, table, context, out);
  tasks.join();
  return kExitNormal;
}

}  // namespace brimvale::app
