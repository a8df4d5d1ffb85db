#pragma once
// The package download of the update manager: the transport's and the routes' hosts filled from the
// manager and this application's release network, and the download run over the routes.

#include <string>

#include <asio/awaitable.hpp>

#include "records/command_error.h"
#include "records/update.h"

namespace brimvale::app {

class Application;

// The update's public key when no release key file is given; empty: no build key is set, and every
// package is refused at the signature check.
inline constexpr std::string_view kBuiltInUpdateKey = "";

// The checked download of the release `version_tag` the last check found; the status at "ready", or
// the recorded failure.
[[nodiscard]] asio::awaitable<std::expected<AppUpdateStatus, CommandError>> download_app_update_package(
    Application& app, std::string version_tag);

}  // namespace brimvale::app
