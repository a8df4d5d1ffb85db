#include "app/headless_session.h"

#include <expected>
#include <string>
#include <utility>

#include <asio/thread_pool.hpp>

#include "app/dispatcher.h"
#include "app/entry.h"
#include "app/page_bridge.h"
#include "util/json_read.h"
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

}  // namespace

std::expected<RequestLine, RequestRejection> read_request(std::string_view line) {
  auto parsed = parse_line(line);
  if (!parsed) return std::unexpected(RequestRejection{nullptr, std::move(parsed.error())});
  auto* envelope = std::get_if<json::Object>(&parsed->data);
  if (envelope == nullptr) return std::unexpected(RequestRejection{nullptr, "not a JSON object"});
  const json::Value* id_value = find_member(*envelope, "id");
  if (id_value == nullptr) return std::unexpected(RequestRejection{nullptr, "no \"id\""});
  IpcValue id = to_json_value(*id_value);
  const json::Value* command = find_member(*envelope, "command");
  const auto* name = command == nullptr ? nullptr : std::get_if<std::string>(&command->data);
  if (name == nullptr) return std::unexpected(RequestRejection{std::move(id), "\"command\" is not a string"});
  json::Value* args = find_member(*envelope, "args");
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

void PendingReplies::begin() {
  const std::lock_guard hold(mutex_);
  ++pending_;
}

void PendingReplies::end() {
  const std::lock_guard hold(mutex_);
  if (--pending_ == 0) idle_.notify_all();
}

bool PendingReplies::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return idle_.wait_for(hold, limit, [this] { return pending_ == 0; });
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
  if (pending != nullptr) pending->begin();
  auto answer = [&out, pending, id = std::move(request->id)](CommandReply reply) {
    out.write_line(reply_line(id, reply));
    if (pending != nullptr) pending->end();
  };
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
