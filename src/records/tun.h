#pragma once
// The TUN permission status that `tun_helper_status`, `install_tun_helper` and `repair_tun_helper`
// answer with.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_read.h"

namespace brimvale {

// The state of TUN support. The number is the value wherever the state is stored as one byte.
enum class TunHelperState : std::uint8_t {
  Unsupported,
  NotInstalled,
  RequiresApproval,
  Checking,
  Ready,
  Outdated,
  Unreachable,
  NeedsRepair,
  InvalidInstallation,
};

struct TunHelperStatus {
  bool supported = false;
  TunHelperState state = TunHelperState::Unsupported;
  std::string message;
  std::uint32_t protocol_version = 0;
  std::optional<std::string> helper_version;
  bool runtime_running = false;
  std::optional<std::uint32_t> runtime_pid;
  std::optional<std::string> runtime_version;
  std::optional<std::string> last_error;
  bool operator==(const TunHelperStatus&) const = default;
};

// Keys in declared order, absent values as null; answered compact.
[[nodiscard]] nlohmann::ordered_json to_json_value(const TunHelperStatus& status);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<TunHelperState> {
  static constexpr Word<TunHelperState> words[] = {
      {"unsupported", TunHelperState::Unsupported},
      {"not_installed", TunHelperState::NotInstalled},
      {"requires_approval", TunHelperState::RequiresApproval},
      {"checking", TunHelperState::Checking},
      {"ready", TunHelperState::Ready},
      {"outdated", TunHelperState::Outdated},
      {"unreachable", TunHelperState::Unreachable},
      {"needs_repair", TunHelperState::NeedsRepair},
      {"invalid_installation", TunHelperState::InvalidInstallation},
  };
};

}  // namespace brimvale::json
