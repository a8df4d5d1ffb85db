#pragma once
// The connectivity diagnostics: one check the page names, or all three in order.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// One `DiagnosticStepResult`; its settings read under the read guard, refused while the application is
// not plainly open or its lifecycle changes during the call.
[[nodiscard]] asio::awaitable<CommandReply> run_connectivity_diagnostic_step(CommandCall call);
// The three results, "local_proxy", "controller", "http_proxy", one after the other.
[[nodiscard]] asio::awaitable<CommandReply> run_connectivity_diagnostics(CommandCall call);

}  // namespace brimvale::app::commands
