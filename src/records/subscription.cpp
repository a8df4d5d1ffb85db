/*
 * Turns the subscription records into JSON objects whose keys keep the order they are assigned in,
 * and reads the `download` argument of a command. The status is the one record rendered to text
 * here, by way of render_stored_document. The key names are repeated in the header's field tables,
 * by which the same records are read, so the two must change together.
 */
#include "records/subscription.h"

#include <nlohmann/json.hpp>

#include "records/record_writing.h"
#include "records/stored_document.h"
#include "util/json_write.h"

namespace brimvale {
nlohmann::ordered_json to_json_value(const SubscriptionUsage& usage) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["uploadBytes"] = usage.upload_bytes;
  out["downloadBytes"] = usage.download_bytes;
  out["totalBytes"] = usage.total_bytes;
  out["expiresAt"] = usage.expires_at;
  return out;
}

// `bytes` is the one field the reading table requires, so it is written even when it is 0.
nlohmann::ordered_json to_json_value(const SubscriptionMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["contentType"] = metadata.content_type;
  out["etag"] = metadata.etag;
  out["lastModified"] = metadata.last_modified;
  out["bytes"] = metadata.bytes;
  out["usage"] = optional_record(metadata.usage);
  return out;
}

nlohmann::ordered_json to_json_value(const SubscriptionObservation& observation) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["requestStartedAt"] = optional_time_text(observation.request_started_at);
  out["checkedAt"] = optional_time_text(observation.checked_at);
  out["lastSuccessAt"] = optional_time_text(observation.last_success_at);
  out["lastError"] = observation.last_error;
  out["path"] = observation.path;
  out["attempts"] = observation.attempts;
  out["elapsedMs"] = observation.elapsed_ms;
  out["failurePhase"] = observation.failure_phase;
  return out;
}

// The times and error at the top use the same keys as those inside `config` and `quota`; they do
// not collide because each observation is an object of its own.
nlohmann::ordered_json to_json_value(const SubscriptionStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["legacyLastError"] = status.legacy_last_error;
  out["config"] = optional_record(status.config);
  out["quota"] = optional_record(status.quota);
  out["requestStartedAt"] = optional_time_text(status.request_started_at);
  out["checkedAt"] = optional_time_text(status.checked_at);
  out["lastError"] = status.last_error;
  out["usage"] = optional_record(status.usage);
  out["usageUpdatedAt"] = optional_time_text(status.usage_updated_at);
  return out;
}

nlohmann::ordered_json to_json_value(const DownloadOptions& options) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = json::word_of(options.path);
  out["proxyPort"] = options.proxy_port;
  return out;
}

// The status holds only integers, texts and times written as text, so none of its own fields can
// bring in a number that is not finite.
Result<std::string> render_document(const SubscriptionStatus& status) {
  return render_stored_document(to_json_value(status));
}

Result<std::optional<DownloadOptions>> deserialize_download_options(const json::Value* download) {
  // The pointer test must come first, since the second test dereferences it.
  if (download == nullptr || std::holds_alternative<std::nullptr_t>(download->data))
    return std::optional<DownloadOptions>{};
  // A value that is present but cannot be read is passed on as a failure, not taken as none.
  return std::optional<DownloadOptions>(TRY(json::read_value<DownloadOptions>(*download)));
}

}  // namespace brimvale
