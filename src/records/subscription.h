#pragma once
// What a subscription fetch leaves behind: the server's metadata and quota kept with a revision, the
// fetch and usage status kept in a profile's `subscription-status.json`, and the `download` argument
// of an import or refresh.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "records/enums.h"
#include "util/json_read.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brimvale {

// The traffic quota from a subscription's usage header; each value is absent when the header lacked it.
struct SubscriptionUsage {
  std::optional<std::uint64_t> upload_bytes;
  std::optional<std::uint64_t> download_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> expires_at;  // whole seconds since 1970-01-01 UTC

  bool operator==(const SubscriptionUsage&) const = default;
};

// The HTTP metadata of one fetched subscription.
struct SubscriptionMetadata {
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::uint64_t bytes = 0;
  std::optional<SubscriptionUsage> usage;

  bool operator==(const SubscriptionMetadata&) const = default;
};

// The outcome of the latest check of one kind (configuration fetch or usage check). `path` and
// `failure_phase` hold the words the subscription side writes; they are not checked on reading.
struct SubscriptionObservation {
  std::optional<Timestamp> request_started_at;
  std::optional<Timestamp> checked_at;
  std::optional<Timestamp> last_success_at;
  std::optional<std::string> last_error;
  std::optional<std::string> path;
  std::uint8_t attempts = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> failure_phase;

  bool operator==(const SubscriptionObservation&) const = default;
};

// The fetch and usage status of one profile. The top-level times and error belong to the record as a
// whole and are kept apart from those of `config` and `quota`.
struct SubscriptionStatus {
  std::optional<std::string> legacy_last_error;
  std::optional<SubscriptionObservation> config;
  std::optional<SubscriptionObservation> quota;
  std::optional<Timestamp> request_started_at;
  std::optional<Timestamp> checked_at;
  std::optional<std::string> last_error;
  std::optional<SubscriptionUsage> usage;
  std::optional<Timestamp> usage_updated_at;

  bool operator==(const SubscriptionStatus&) const = default;
};

// How an import or refresh downloads. Whether a port is needed, and which are usable, is the
// command's to judge.
struct DownloadOptions {
  DownloadPath path = DownloadPath::FollowCore;
  std::optional<std::uint16_t> proxy_port;

  bool operator==(const DownloadOptions&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionUsage& usage);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionMetadata& metadata);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionObservation& observation);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json_value(const DownloadOptions& options);

// The text of `subscription-status.json`.
[[nodiscard]] Result<std::string> render_document(const SubscriptionStatus& status);

// The optional `download` argument: absent (nullptr) or null gives none.
[[nodiscard]] Result<std::optional<DownloadOptions>> deserialize_download_options(const json::Value* download);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Record<SubscriptionUsage> {
  static constexpr std::string_view name = "SubscriptionUsage";
  static constexpr FieldSpec fields[] = {
      with_default<&SubscriptionUsage::upload_bytes>("uploadBytes"),
      with_default<&SubscriptionUsage::download_bytes>("downloadBytes"),
      with_default<&SubscriptionUsage::total_bytes>("totalBytes"),
      with_default<&SubscriptionUsage::expires_at>("expiresAt"),
  };
};

template <>
struct Record<SubscriptionMetadata> {
  static constexpr std::string_view name = "SubscriptionMetadata";
  static constexpr FieldSpec fields[] = {
      optional<&SubscriptionMetadata::content_type>("contentType"),
      optional<&SubscriptionMetadata::etag>("etag"),
      optional<&SubscriptionMetadata::last_modified>("lastModified"),
      required<&SubscriptionMetadata::bytes>("bytes"),
      with_default<&SubscriptionMetadata::usage>("usage"),
  };
};

template <>
struct Record<SubscriptionObservation> {
  static constexpr std::string_view name = "SubscriptionObservation";
  static constexpr FieldSpec fields[] = {
      with_default<&SubscriptionObservation::request_started_at>("requestStartedAt"),
      with_default<&SubscriptionObservation::checked_at>("checkedAt"),
      with_default<&SubscriptionObservation::last_success_at>("lastSuccessAt"),
      with_default<&SubscriptionObservation::last_error>("lastError"),
      with_default<&SubscriptionObservation::path>("path"),
      with_default<&SubscriptionObservation::attempts>("attempts"),
      with_default<&SubscriptionObservation::elapsed_ms>("elapsedMs"),
      with_default<&SubscriptionObservation::failure_phase>("failurePhase"),
  };
};

template <>
struct Record<SubscriptionStatus> {
  static constexpr std::string_view name = "SubscriptionStatus";
  static constexpr FieldSpec fields[] = {
      with_default<&SubscriptionStatus::legacy_last_error>("legacyLastError"),
      with_default<&SubscriptionStatus::config>("config"),
      with_default<&SubscriptionStatus::quota>("quota"),
      with_default<&SubscriptionStatus::request_started_at>("requestStartedAt"),
      with_default<&SubscriptionStatus::checked_at>("checkedAt"),
      with_default<&SubscriptionStatus::last_error>("lastError"),
      with_default<&SubscriptionStatus::usage>("usage"),
      with_default<&SubscriptionStatus::usage_updated_at>("usageUpdatedAt"),
  };
};

// The second array element has no default, so [] and ["direct"] are both too short.
template <>
struct Record<DownloadOptions> {
  static constexpr std::string_view name = "DownloadOptions";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      with_default<&DownloadOptions::path, DownloadPath::FollowCore>("path"),
      optional<&DownloadOptions::proxy_port>("proxyPort"),
  };
};

}  // namespace brimvale::json
