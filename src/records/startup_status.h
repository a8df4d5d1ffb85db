#pragma once
// The login item's state as the settings page shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brimvale {

enum class StartupState : std::uint8_t { Unknown, Disabled, RequiresApproval, Registered, NeedsRepair };

// "unknown", "disabled", "requires_approval", "registered", "needs_repair".
[[nodiscard]] std::string_view startup_state_word(StartupState state);

struct StartupStatus {
  bool launch_requested = false;             // the setting launchAtLogin
  std::optional<bool> registered;            // none when the Run value could not be read
  std::optional<bool> system_allows;         // none when unknown or not consulted
  bool desired_running = false;              // desiredRunning of the stored state
  StartupState state = StartupState::Unknown;
  bool repair_available = false;
  std::string message;

  bool operator==(const StartupStatus&) const = default;
};

// The record with its keys in order: launchRequested, registered, systemAllows, desiredRunning, state,
// repairAvailable, message; an unknown value is null.
[[nodiscard]] nlohmann::ordered_json startup_status_to_json_value(const StartupStatus& status);

}  // namespace brimvale
