#pragma once
// The self-update's records: the per-source check outcome, the check result, one download attempt,
// the update status, and the install receipt `app-update-receipt-v2.json`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/enums.h"
#include "util/json_read.h"
#include "util/json_value.h"

namespace brimvale {

// What one source answered in an update check.
struct UpdateChannelStatus {
  UpdateSource source = UpdateSource::Hk;
  std::optional<std::string> version;  // the version that source reported
  std::optional<std::string> error;    // why that source failed

  bool operator==(const UpdateChannelStatus&) const = default;
};

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool available = false;
  bool ahead = false;  // the running build is newer than the release
  std::string notes;
  std::optional<std::string> published_at;
  std::string release_url;
  UpdateSource source = UpdateSource::Hk;  // the source that answered
  std::vector<UpdateChannelStatus> channels;  // one per source tried

  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateAttempt {
  UpdateSource source = UpdateSource::Hk;
  std::string result;
  std::string stage;
  std::uint8_t number = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> error_kind;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> detail;

  bool operator==(const UpdateAttempt&) const = default;
};

struct AppUpdateStatus {
  std::string task_id;
  std::optional<std::string> message;
  std::uint8_t attempt = 0;
  std::uint8_t max_attempts = 0;
  std::optional<std::string> error_kind;
  std::string phase;  // "idle", "checking", "current", "ahead", "available", "downloading", "ready", …
  std::string stage;
  std::string network_path;
  std::vector<UpdateAttempt> attempts;
  std::optional<std::string> last_install;
  bool retry_install = false;
  std::optional<UpdateInfo> info;  // none until a check has answered
  std::optional<std::string> notice_version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;

  bool operator==(const AppUpdateStatus&) const = default;
};

// What an install left behind for the next start to report.
struct Receipt {
  struct Failure {
    std::string stage;
    std::string reason;
    bool disruption_started = false;

    bool operator==(const Failure&) const = default;
  };

  std::uint32_t schema = 0;
  std::string target;
  std::string stage;  // any text; the stage words belong to the installer
  std::optional<Failure> failure;
  std::optional<std::string> backup;

  bool operator==(const Receipt&) const = default;
};

// Compact results: keys in declaration order, absent values as null, sources as their words.
[[nodiscard]] nlohmann::ordered_json to_json_value(const UpdateChannelStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UpdateInfo& info);
[[nodiscard]] nlohmann::ordered_json to_json_value(const UpdateAttempt& attempt);
[[nodiscard]] nlohmann::ordered_json to_json_value(const AppUpdateStatus& status);
// The receipt document; render with to_pretty_json.
[[nodiscard]] nlohmann::ordered_json to_json_value(const Receipt::Failure& failure);
[[nodiscard]] nlohmann::ordered_json to_json_value(const Receipt& receipt);

// The text of `app-update-receipt-v2.json`.
[[nodiscard]] Result<Receipt> deserialize_receipt(std::string_view text);

// The file name of the release manifest among a release's assets.
inline constexpr std::string_view kReleaseManifestAssetName = "latest-brimvale.json";

// In a release description, the first element of `assets` whose `name` is a string equal to the
// manifest's name; elements without a string `name` are passed over. Null when there is none.
[[nodiscard]] const json::Value* find_release_manifest_asset(const json::Value& release);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<Receipt::Failure> {
  static constexpr std::string_view name = "Failure";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&Receipt::Failure::stage>("stage"),
      required<&Receipt::Failure::reason>("reason"),
      required<&Receipt::Failure::disruption_started>("disruptionStarted"),
  };
};

// The array form may stop after `stage`: failure and backup are then none.
template <>
struct Record<Receipt> {
  static constexpr std::string_view name = "Receipt";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&Receipt::schema>("schema"),
      required<&Receipt::target>("target"),
      required<&Receipt::stage>("stage"),
      with_default<&Receipt::failure>("failure"),
      with_default<&Receipt::backup>("backup"),
  };
};

}  // namespace brimvale::json
