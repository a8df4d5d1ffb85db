#include "app/headless_session.h"

#include <expected>
#include <string>
#include <utility>

#include <asio/thread_pool.hpp>

#include "app/dispatcher.h"
#include "app/entry.h"
#include "util/json_write.h"

namespace brimvale::app {

namespace {

// The workers that carry task commands until the shared task runtime drives them.
constexpr std::size_t kTaskThreads = 2;

struct Request {
  IpcValue id;
  std::string command;
  IpcValue args;
};

struct Rejection {
  IpcValue id;  // null when the line gave none
  std::string reason;
};

std::expected<IpcValue, std::string> parse_line(std::string_view line) {
  try {
    return IpcValue::parse(line);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("not JSON (") + error.what() + ")");
  }
}

std::expected<Request, Rejection> read_request(std::string_view line) {
  auto parsed = parse_line(line);
  if (!parsed) return std::unexpected(Rejection{nullptr, std::move(parsed.error())});
  IpcValue& value = *parsed;
  if (!value.is_object()) return std::unexpected(Rejection{nullptr, "not a JSON object"});
  if (!value.contains("id")) return std::unexpected(Rejection{nullptr, "no \"id\""});
  IpcValue id = std::move(value["id"]);
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) {
    return std::unexpected(Rejection{std::move(id), "\"command\" is not a string"});
  }
  const auto args = value.find("args");
  return Request{std::move(id), command->get<std::string>(),
                 args == value.end() ? IpcValue::object() : std::move(*args)};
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

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

void LineEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  IpcValue line;
  line["event"] = name;
  line["payload"] = payload;
  out_.write_line(to_compact_json(line));
}

void handle_request_line(std::string_view line, std::span<const CommandEntry> table, CommandContext& context,
                         LineSink& out) {
  if (is_blank(line)) return;
  auto request = read_request(line);
  if (!request) {
    const Rejection& rejection = request.error();
    const CommandReply rejected = std::unexpected(IpcValue(std::string(kMalformedRequestPrefix) + rejection.reason));
    out.write_line(reply_line(rejection.id, rejected));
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
