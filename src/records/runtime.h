#pragma once
// The run phase of the core and the records that report on the core process: the result of
// `runtime_status`, `stop_mihomo` and `start_active_profile`, and the result of `probe_mihomo`.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/json_read.h"
#include "util/rfc3339.h"

namespace brimvale {

// The number is the value wherever the phase is kept as one byte.
enum class CoreRunState : std::uint8_t { Uninitialized, Stopped, Validating, Starting, Running, Stopping, Crashed, Recovering };

// "uninitialized", "stopped", ... as an owned text.
[[nodiscard]] std::string core_run_state_name(CoreRunState state);

struct RuntimeStatus {
  std::string state;  // "running" in phase running, else "stopped"
  CoreRunState phase = CoreRunState::Uninitialized;
  bool binary_available = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> version;
  std::optional<std::string> config_path;
  std::string message;
  std::optional<std::uint32_t> pid;
  std::optional<Timestamp> started_at;
  std::optional<std::string> last_error;

  bool operator==(const RuntimeStatus&) const = default;
};

struct CoreProbeResult {
  bool available = false;  // a binary was found and its version read
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string message;

  bool operator==(const CoreProbeResult&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const RuntimeStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const CoreProbeResult& result);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<CoreRunState> {
  static constexpr Word<CoreRunState> words[] = {
      {"uninitialized", CoreRunState::Uninitialized},
      {"stopped", CoreRunState::Stopped},
      {"validating", CoreRunState::Validating},
      {"starting", CoreRunState::Starting},
      {"running", CoreRunState::Running},
      {"stopping", CoreRunState::Stopping},
      {"crashed", CoreRunState::Crashed},
      {"recovering", CoreRunState::Recovering},
  };
};

}  // namespace brimvale::json
