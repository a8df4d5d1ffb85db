/*
 * Writes and reads the persistent state document; writing lists the keys by hand, reading uses
 * Record<PersistentAppState>, so the key names in both must match.
 */
#include "records/state.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {

namespace {

// Keeps the key present when there is no id, writing null rather than an empty text.
nlohmann::ordered_json uuid_or_null(const std::optional<Uuid>& id) {
  return id ? nlohmann::ordered_json(id->to_string()) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json_value(const PersistentAppState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = state.schema_version;
  out["activeProfileId"] = uuid_or_null(state.active_profile_id);
  out["activeRevisionId"] = uuid_or_null(state.active_revision_id);
  out["systemProxySnapshotPresent"] = state.system_proxy_snapshot_present;
  out["cleanShutdown"] = state.clean_shutdown;
  out["desiredRunning"] = state.desired_running;
  out["updatedAt"] = state.updated_at ? nlohmann::ordered_json(format_rfc3339(*state.updated_at))
                                      : nlohmann::ordered_json(nullptr);
  return out;
}

// A text without `desiredRunning` reads as false, so the core counts as not wanted; one without
// `cleanShutdown` is refused.
Result<PersistentAppState> deserialize_persistent_app_state(std::string_view text) {
  return json::read_document<PersistentAppState>(text);
}

}  // namespace brimvale
