/*
 * Writes the self-update records as JSON objects, reads the install receipt back from text and
 * picks the manifest out of a release description. The writers copy fields one by one, so the
 * order of the assignments is the order of the keys. The receipt travels both ways, which ties its
 * writers to the field tables in the header.
 */
#include "records/update.h"

#include <nlohmann/json.hpp>

#include "records/json_list.h"
#include "records/record_writing.h"
#include "util/json_write.h"

namespace brimvale {

nlohmann::ordered_json to_json_value(const UpdateChannelStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = json::word_of(status.source);
  out["version"] = status.version;
  out["error"] = status.error;
  return out;
}

nlohmann::ordered_json to_json_value(const UpdateInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["currentVersion"] = info.current_version;
  out["latestVersion"] = info.latest_version;
  out["available"] = info.available;
  out["ahead"] = info.ahead;
  out["notes"] = info.notes;
  out["publishedAt"] = info.published_at;
  out["releaseUrl"] = info.release_url;
  out["source"] = json::word_of(info.source);
  out["channels"] = to_json_array(info.channels);
  return out;
}

nlohmann::ordered_json to_json_value(const UpdateAttempt& attempt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = json::word_of(attempt.source);
  out["result"] = attempt.result;
  out["stage"] = attempt.stage;
  out["number"] = attempt.number;
  out["elapsedMs"] = attempt.elapsed_ms;
  out["receivedBytes"] = attempt.received_bytes;
  out["errorKind"] = attempt.error_kind;
  out["httpStatus"] = attempt.http_status;
  out["detail"] = attempt.detail;
  return out;
}

nlohmann::ordered_json to_json_value(const AppUpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["taskId"] = status.task_id;
  out["message"] = status.message;
  out["attempt"] = status.attempt;
  out["maxAttempts"] = status.max_attempts;
  out["errorKind"] = status.error_kind;
  out["phase"] = status.phase;
  out["stage"] = status.stage;
  out["networkPath"] = status.network_path;
  out["attempts"] = to_json_array(status.attempts);
  out["lastInstall"] = status.last_install;
  out["retryInstall"] = status.retry_install;
  out["info"] = optional_record(status.info);
  out["noticeVersion"] = status.notice_version;
  out["downloadedBytes"] = status.downloaded_bytes;
  out["totalBytes"] = status.total_bytes;
  out["error"] = status.error;
  return out;
}

nlohmann::ordered_json to_json_value(const Receipt::Failure& failure) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stage"] = failure.stage;
  out["reason"] = failure.reason;
  out["disruptionStarted"] = failure.disruption_started;
  return out;
}

// The keys here and in the nested failure must stay the same as in the `Record` tables: those
// refuse unknown keys, so a key added only here would make the written receipt unreadable.
nlohmann::ordered_json to_json_value(const Receipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema"] = receipt.schema;
  out["target"] = receipt.target;
  out["stage"] = receipt.stage;
  out["failure"] = optional_record(receipt.failure);
  out["backup"] = receipt.backup;
  return out;
}

// The `Record<Receipt>` table decides what is accepted: `schema`, `target` and `stage` must be
// there, `failure` and `backup` may be missing. The schema number is not compared with anything
// here, so a caller that depends on it has to check it.
Result<Receipt> deserialize_receipt(std::string_view text) { return json::read_document<Receipt>(text); }

// The result points into `release`, so it is valid only while that value lives unchanged.
const json::Value* find_release_manifest_asset(const json::Value& release) {
  const json::Value* assets = release.find("assets");
  // An `assets` of another type than array gives null here, so it counts as no manifest and not as
  // an error.
  const auto* list = assets == nullptr ? nullptr : std::get_if<json::Array>(&assets->data);
  if (list == nullptr) return nullptr;
  for (const json::Value& asset : *list) {
    const json::Value* name = asset.find("name");
    // For names 5 and then "latest-brimvale.json", the number gives null here and is passed over,
    // and the second asset is returned.
    const auto* text = name == nullptr ? nullptr : std::get_if<std::string>(&name->data);
    if (text != nullptr && *text == kReleaseManifestAssetName) return &asset;
  }
  return nullptr;
}

}  // namespace brimvale
