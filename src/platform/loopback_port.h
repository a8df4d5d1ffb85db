#pragma once
// A TCP port on 127.0.0.1 held by a listener of ours until it is handed to a child, so two
// reservations made one after the other never give the same port.

#include <cstdint>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace brimvale::platform {

struct ReservedPort {
  UniqueFd listener;
  std::uint16_t port = 0;
};

// Binds a listener on 127.0.0.1 port 0 and reads the port the system chose.
[[nodiscard]] SysResult<ReservedPort> reserve_loopback_port();

// /dev/null opened for writing, for a child whose output goes nowhere.
[[nodiscard]] SysResult<UniqueFd> open_null_output();

}  // namespace brimvale::platform
