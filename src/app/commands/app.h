#pragma once
// Commands about the application itself.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `AppInfo`: product name, version and the platform words, in that order.
[[nodiscard]] CommandReply app_info(const CommandCall& call);
[[nodiscard]] CommandReply global_traffic_snapshot(const CommandCall& call);

// `AppLifecycleStatus` of the process-wide lifecycle word as it is now.
[[nodiscard]] CommandReply app_lifecycle_status(const CommandCall& call);

// The current `LocaleStatus`, read from the process-wide locale state.
[[nodiscard]] CommandReply app_locale(const CommandCall& call);

// The log view's snapshot, under the read guard; a failure is converted without a log line.
[[nodiscard]] asio::awaitable<CommandReply> application_logs(CommandCall call);

// Empties the application log and its file; null. A failure is answered without a log line.
[[nodiscard]] CommandReply clear_application_logs(const CommandCall& call);

// Never succeeds: TUN runs in an elevated session, which the user starts; the refusal is logged.
[[nodiscard]] CommandReply open_tun_helper_settings(const CommandCall& call);

// The `SessionResumeStatus` as it is now.
[[nodiscard]] CommandReply get_session_resume_status(const CommandCall& call);

}  // namespace brimvale::app::commands
