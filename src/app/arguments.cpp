#include "app/arguments.h"

#include <fmt/format.h>

namespace brimvale::app {

IpcValue argument_error(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<const json::Value*, IpcValue> find_argument(const CommandCall& call, std::string_view key,
                                                          bool required) {
  // The payload is examined before the key, so raw bytes fail even an argument that may be absent.
  if (std::holds_alternative<RawBytes>(call.args)) {
    return std::unexpected(argument_error(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
  }
  const json::Value* found = std::get<json::Value>(call.args).find(key);
  if (found == nullptr && required) {
    return std::unexpected(
        argument_error(key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return found;
}

}  // namespace brimvale::app
