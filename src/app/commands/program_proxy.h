#pragma once
// The seven commands of the per-program proxy. Each reads its arguments and then meets the feature
// switch (program_proxy/feature_switch.h), which in this build refuses before anything else runs.
// The bodies behind the switch are instantiated open by the tests (`..._as<true>`).

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> list_proxy_programs_as(CommandCall call);
template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> list_installed_proxy_applications_as(CommandCall call);
template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> inspect_proxy_application_as(CommandCall call);
template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> choose_proxy_program_as(CommandCall call);
template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> save_proxy_program_as(CommandCall call);
template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> delete_proxy_program_as(CommandCall call);
template <bool Open>
[[nodiscard]] asio::awaitable<CommandReply> launch_proxy_program_as(CommandCall call);

// The table's commands: the bodies as the switch of this build has them.
[[nodiscard]] asio::awaitable<CommandReply> list_proxy_programs(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> list_installed_proxy_applications(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> inspect_proxy_application(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> choose_proxy_program(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> save_proxy_program(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> delete_proxy_program(CommandCall call);
[[nodiscard]] asio::awaitable<CommandReply> launch_proxy_program(CommandCall call);

}  // namespace brimvale::app::commands
