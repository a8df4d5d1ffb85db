/*
 * Builds the JSON payloads of the events whose records have no other home. The three record
 * writers build objects field by field, and the usage update nests the subscription status through
 * that record's own writer. The last three functions return a bare string, null and boolean.
 */
#include "records/event_payloads.h"

#include "records/enums.h"
#include "records/events.h"
#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const GlobalTrafficSnapshot& snapshot) {
  // Starts as null and becomes an object when the first key is assigned.
  nlohmann::ordered_json value;
  value["enabled"] = snapshot.enabled;
  value["uploadBytesPerSecond"] = snapshot.upload_bytes_per_second;
  value["downloadBytesPerSecond"] = snapshot.download_bytes_per_second;
  if (snapshot.sampled_at) {
    value["sampledAt"] = format_rfc3339(*snapshot.sampled_at);
  } else {
    value["sampledAt"] = nullptr;
  }
  // The array is set before the loop so that no interfaces gives an empty list, not a missing key.
  value["interfaces"] = nlohmann::ordered_json::array();
  for (const auto& name : snapshot.interfaces) value["interfaces"].push_back(name);
  return value;
}

nlohmann::ordered_json to_json_value(const SessionResumeStatus& status) {
  nlohmann::ordered_json value;
  value["unexpectedExit"] = status.unexpected_exit;
  value["phase"] = json::word_of(status.phase);
  value["message"] = status.message;
  return value;
}

nlohmann::ordered_json to_json_value(const SubscriptionUsageUpdate& update) {
  nlohmann::ordered_json value;
  value["profileId"] = update.profile_id.to_string();
  value["status"] = to_json_value(update.status);
  return value;
}

nlohmann::ordered_json navigate_view_payload() { return std::string(events::kNavigateViewTarget); }

nlohmann::ordered_json app_update_changed_payload() { return nullptr; }

nlohmann::ordered_json proxy_stop_finished_payload(bool stopped) { return stopped; }

}  // namespace brimvale
