#pragma once
// The state document `state.json`: what must survive a restart of the process.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json_read.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

struct PersistentAppState {
  std::uint32_t schema_version = 0;
  std::optional<Uuid> active_profile_id;
  std::optional<Uuid> active_revision_id;
  bool system_proxy_snapshot_present = false;  // a snapshot of the system proxy is on disk
  bool clean_shutdown = false;                 // the last stop restored the system proxy and stopped the core
  bool desired_running = false;                // a core start was accepted and the user has not stopped it
  std::optional<Timestamp> updated_at;         // set by every write

  bool operator==(const PersistentAppState&) const = default;
};

// The 7 keys in their order, `updatedAt` in UTC; render with to_pretty_json.
[[nodiscard]] nlohmann::ordered_json to_json_value(const PersistentAppState& state);

// The text of `state.json`.
[[nodiscard]] Result<PersistentAppState> deserialize_persistent_app_state(std::string_view text);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<PersistentAppState> {
  static constexpr std::string_view name = "PersistentAppState";
  static constexpr FieldSpec fields[] = {
      required<&PersistentAppState::schema_version>("schemaVersion"),
      optional<&PersistentAppState::active_profile_id>("activeProfileId"),
      optional<&PersistentAppState::active_revision_id>("activeRevisionId"),
      required<&PersistentAppState::system_proxy_snapshot_present>("systemProxySnapshotPresent"),
      required<&PersistentAppState::clean_shutdown>("cleanShutdown"),
      with_default<&PersistentAppState::desired_running, false>("desiredRunning"),
      optional<&PersistentAppState::updated_at>("updatedAt"),
  };
};

}  // namespace brimvale::json
