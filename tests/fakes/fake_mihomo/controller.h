#pragma once
// The REST controller: the real core's routes, status codes and JSON shapes over CoreState, with the
// control file's per-route overrides and the journal of every request.

#include "config.h"
#include "http_server.h"
#include "state.h"

#include <expected>
#include <functional>
#include <string>

namespace fake_mihomo {

inline constexpr const char* kDefaultVersion = "v1.19.17";

struct ControllerContext {
  CoreState* state = nullptr;
  std::string home;
  std::string secret;
  // Re-applies a configuration (start-up, SIGHUP, PUT /configs); `force` also rebinds ports.
  std::function<void(CoreConfig, bool force)> apply;
  // Moves the mixed port after a PATCH.
  std::function<void(long port)> rebind_mixed;
};

[[nodiscard]] HttpHandler make_controller(ControllerContext context);

// Reads a configuration file the way the core does, with its error texts.
[[nodiscard]] std::expected<std::string, std::string> read_config_file(const std::string& path);

// The version word: the control file's "version", else the default.
[[nodiscard]] std::string current_version();

}  // namespace fake_mihomo
