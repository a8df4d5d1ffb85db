#pragma once
// The self-update commands: the status, cancelling a download, dismissing the notice, the update
// preferences, the release page, the check on demand and the installation's front.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// `AppUpdateStatus`; the first call that finds no update operation running reads the install
// receipt's summary into `lastInstall` first.
[[nodiscard]] CommandReply app_update_status(const CommandCall& call);
// Asks a running download to end; null in every phase.
[[nodiscard]] CommandReply cancel_app_update(const CommandCall& call);
// Drops the notice when `versionTag` is the one it shows; null.
[[nodiscard]] CommandReply dismiss_app_update_notice(const CommandCall& call);
// Stores `updateSource`, `autoCheckUpdates` and `autoDownloadUpdates`; `PublicAppSettings`.
[[nodiscard]] asio::awaitable<CommandReply> save_update_preferences(CommandCall call);
// Opens the release page of `versionTag` at `source` in the browser; null.
[[nodiscard]] CommandReply open_official_release(const CommandCall& call);
// One check of the sources now; the status afterwards.
[[nodiscard]] asio::awaitable<CommandReply> check_app_update(CommandCall call);
// The checked download of `versionTag`, the release the last check found; the status at "ready".
[[nodiscard]] asio::awaitable<CommandReply> download_app_update(CommandCall call);
// The confirmed installation of the verified package of `versionTag`; null.
[[nodiscard]] asio::awaitable<CommandReply> install_app_update(CommandCall call);

}  // namespace brimvale::app::commands
