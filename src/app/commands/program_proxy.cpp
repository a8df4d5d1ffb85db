#include "app/commands/program_proxy.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/arguments.h"
#include "app/guarded_read.h"
#include "program_proxy/feature_switch.h"
#include "records/command_error.h"
#include "records/program_proxy.h"
#include "util/uuid.h"

namespace brimvale::app::commands {

namespace {

// The switch's answer: converted without a log line, as every failure of these commands.
CommandReply disabled_reply() {
  return command_error_reply(to_command_error(program_proxy::program_proxy_disabled_error()));
}

}  // namespace

asio::awaitable<CommandReply> list_proxy_programs(CommandCall call) {
  [[maybe_unused]] auto [refresh] = CO_TRY_ARGS((read_args<std::optional<bool>>(call, "refresh")));
  co_return disabled_reply();
}

asio::awaitable<CommandReply> list_installed_proxy_applications(CommandCall call) {
  [[maybe_unused]] auto [refresh] = CO_TRY_ARGS((read_args<std::optional<bool>>(call, "refresh")));
  co_return disabled_reply();
}

asio::awaitable<CommandReply> inspect_proxy_application(CommandCall call) {
  [[maybe_unused]] auto [path] = CO_TRY_ARGS((read_args<std::string>(call, "path")));
  co_return disabled_reply();
}

asio::awaitable<CommandReply> choose_proxy_program(CommandCall /*call*/) { co_return disabled_reply(); }

asio::awaitable<CommandReply> save_proxy_program(CommandCall call) {
  [[maybe_unused]] auto [input, expected_revision] =
      CO_TRY_ARGS((read_args<ProgramInput, std::uint64_t>(call, "input", "expectedRevision")));
  co_return disabled_reply();
}

asio::awaitable<CommandReply> delete_proxy_program(CommandCall call) {
  [[maybe_unused]] auto [program_id, expected_revision] =
      CO_TRY_ARGS((read_args<Uuid, std::uint64_t>(call, "programId", "expectedRevision")));
  co_return disabled_reply();
}

asio::awaitable<CommandReply> launch_proxy_program(CommandCall call) {
  [[maybe_unused]] auto [program_id, expected_revision] =
      CO_TRY_ARGS((read_args<Uuid, std::uint64_t>(call, "programId", "expectedRevision")));
  co_return disabled_reply();
}

}  // namespace brimvale::app::commands
