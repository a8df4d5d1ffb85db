#pragma once
// The mixed port: an HTTP proxy (CONNECT and absolute-form requests) that only ever connects to
// 127.0.0.1. Any other destination is refused before a socket is opened; the control file's "remap"
// may point a host:port at a loopback port so that outside names can be exercised locally.

#include "state.h"

#include <expected>
#include <string>

namespace fake_mihomo {

// Listens on 127.0.0.1:port (0 picks one), replacing an earlier listener; gives the bound port.
[[nodiscard]] std::expected<int, std::string> start_mixed_proxy(CoreState& state, int port);

void stop_mixed_proxy();

}  // namespace fake_mihomo
