#pragma once
// Profiles: where a profile comes from, the stored profile record (`metadata.json`) and the view of it
// the page gets, the stored revision record (`validation.json`), the deletion journal, the
// subscription edit and the results of the profile commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/ai_policy.h"
#include "records/enums.h"
#include "records/subscription.h"
#include "util/json_read.h"
#include "util/result.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace brimvale {

// What `public_profile_from_record` shows for a subscription URL that has no host it can name.
inline constexpr std::string_view kUnnamedSubscriptionHost = "remote-subscription";

struct ProfileSource {
  struct RemoteSubscription {
    std::string url;
    std::string user_agent;
    bool operator==(const RemoteSubscription&) const = default;
  };
  struct LocalFile {
    std::string source_path;
    bool operator==(const LocalFile&) const = default;
  };
  struct Inline {
    std::string label;
    bool operator==(const Inline&) const = default;
  };
  std::variant<RemoteSubscription, LocalFile, Inline> kind;
  bool operator==(const ProfileSource&) const = default;
};

// The source as the page sees it: a subscription names only its host, since the URL may carry a token.
struct PublicProfileSource {
  struct RemoteSubscription {
    std::string host;
    std::string user_agent;
    bool operator==(const RemoteSubscription&) const = default;
  };
  std::variant<RemoteSubscription, ProfileSource::LocalFile, ProfileSource::Inline> kind;
  bool operator==(const PublicProfileSource&) const = default;
};


struct ProfileRecord {
  std::uint32_t schema_version = 0;
  Uuid id;
  std::string display_name;
  ProfileSource source;
  std::optional<Timestamp> subscription_source_updated_at;
  RoutingMode routing_mode = RoutingMode::Rule;
  OpenAiPolicy openai_policy;
  std::optional<Uuid> active_revision_id;
  std::optional<Uuid> last_known_good_revision_id;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const ProfileRecord&) const = default;
};

struct PublicProfileRecord {
  std::uint32_t schema_version = 0;
  Uuid id;
  std::string display_name;
  PublicProfileSource source;
  RoutingMode routing_mode = RoutingMode::Rule;
  OpenAiPolicy openai_policy;
  std::optional<Uuid> active_revision_id;
  std::optional<Uuid> last_known_good_revision_id;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const PublicProfileRecord&) const = default;
};

struct ValidationReport {
  bool valid = false;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool native_core_validated = false;

  bool operator==(const ValidationReport&) const = default;
};

struct ConfigRevision {
  std::uint32_t schema_version = 0;
  Uuid id;
  Uuid profile_id;
  std::string source_sha256;
  std::string effective_sha256;
  Timestamp fetched_at;
  std::optional<SubscriptionMetadata> subscription;
  ValidationReport validation;
  OpenAiPolicy openai_policy;

  bool operator==(const ConfigRevision&) const = default;
};

// The journal of a deletion under way, written before it starts.
struct ProfileDeletion {
  Uuid profile_id;
  bool was_active = false;

  bool operator==(const ProfileDeletion&) const = default;
};

// The editable fields of a remote subscription; `expected_revision` is the fingerprint of the stored
// profile record when the edit was read (`subscription_edit_revision`).
struct Edit {
  Uuid profile_id;
  std::string expected_revision;
  std::string display_name;
  std::string url;
  std::string user_agent;

  bool operator==(const Edit&) const = default;
};

enum class OpenAiGenerationState : std::uint8_t { NotRequested, Started, Failed };

// The inspection of a configuration is written by its own writer and embedded here as it comes.
using ConfigSummaryJson = nlohmann::ordered_json;

struct ProfileDetails {
  PublicProfileRecord profile;
  std::vector<ConfigRevision> revisions;
  std::optional<ConfigSummaryJson> summary;
};

struct ProfileUpdateResult {
  PublicProfileRecord profile;
  ConfigRevision revision;
  ConfigSummaryJson summary;
  bool updated = false;
};

struct SubscriptionImportResult {
  PublicProfileRecord profile;
  ConfigRevision revision;
  ConfigSummaryJson summary;
  bool updated = false;
  bool created = false;
  bool activated = false;
  OpenAiGenerationState open_ai_generation = OpenAiGenerationState::NotRequested;
  std::optional<std::string> open_ai_error;
  std::optional<std::string> observation_error;
};

// The host of a subscription URL as the page may see it: lower case, without user, password, port,
// path, query or fragment; kUnnamedSubscriptionHost when the URL does not parse or has no host.
[[nodiscard]] std::string public_subscription_host(std::string_view url);

[[nodiscard]] PublicProfileRecord public_profile_from_record(const ProfileRecord& record);

// SHA-256 (64 lower-case hex digits) of the record's compact text: the `expectedRevision` of an edit.
[[nodiscard]] std::string subscription_edit_revision(const ProfileRecord& record);

[[nodiscard]] nlohmann::ordered_json to_json_value(const ProfileSource& source);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PublicProfileSource& source);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProfileRecord& record);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PublicProfileRecord& record);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ValidationReport& report);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ConfigRevision& revision);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProfileDeletion& deletion);
[[nodiscard]] nlohmann::ordered_json to_json_value(const Edit& edit);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProfileDetails& details);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ProfileUpdateResult& result);
[[nodiscard]] nlohmann::ordered_json to_json_value(const SubscriptionImportResult& result);

// The texts of `metadata.json`, `validation.json` and `profile-deletion.json`.
[[nodiscard]] Result<std::string> render_document(const ProfileRecord& record);
[[nodiscard]] Result<std::string> render_document(const ConfigRevision& revision);
[[nodiscard]] Result<std::string> render_document(const ProfileDeletion& deletion);

// The `input` argument of `save_subscription_edit`.
[[nodiscard]] Result<Edit> deserialize_edit(const json::Value& input);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<OpenAiGenerationState> {
  static constexpr Word<OpenAiGenerationState> words[] = {
      {"not_requested", OpenAiGenerationState::NotRequested},
      {"started", OpenAiGenerationState::Started},
      {"failed", OpenAiGenerationState::Failed},
  };
};

template <>
struct Record<ProfileSource::RemoteSubscription> {
  static constexpr std::string_view name = "ProfileSource::RemoteSubscription";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {
      required<&ProfileSource::RemoteSubscription::url>("url"),
      required<&ProfileSource::RemoteSubscription::user_agent>("user_agent"),
  };
};

template <>
struct Record<ProfileSource::LocalFile> {
  static constexpr std::string_view name = "ProfileSource::LocalFile";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {required<&ProfileSource::LocalFile::source_path>("source_path")};
};

template <>
struct Record<ProfileSource::Inline> {
  static constexpr std::string_view name = "ProfileSource::Inline";
  static constexpr Form form = Form::StructVariant;
  static constexpr FieldSpec fields[] = {required<&ProfileSource::Inline::label>("label")};
};

template <>
struct Tagged<ProfileSource> {
  static constexpr std::string_view name = "ProfileSource";
  static constexpr std::string_view tag = "type";
  static constexpr VariantSpec variants[] = {
      variant<ProfileSource, ProfileSource::RemoteSubscription>("remote_subscription"),
      variant<ProfileSource, ProfileSource::LocalFile>("local_file"),
      variant<ProfileSource, ProfileSource::Inline>("inline"),
  };
};

// In the array form the update time, routing mode and policy may be left off; the revision ids after
// them must still be written.
template <>
struct Record<ProfileRecord> {
  static constexpr std::string_view name = "ProfileRecord";
  static constexpr FieldSpec fields[] = {
      required<&ProfileRecord::schema_version>("schemaVersion"),
      required<&ProfileRecord::id>("id"),
      required<&ProfileRecord::display_name>("displayName"),
      required<&ProfileRecord::source>("source"),
      with_default<&ProfileRecord::subscription_source_updated_at>("subscriptionSourceUpdatedAt"),
      with_default<&ProfileRecord::routing_mode, RoutingMode::Rule>("routingMode"),
      with_default<&ProfileRecord::openai_policy>("openaiPolicy"),
      optional<&ProfileRecord::active_revision_id>("activeRevisionId"),
      optional<&ProfileRecord::last_known_good_revision_id>("lastKnownGoodRevisionId"),
      required<&ProfileRecord::created_at>("createdAt"),
      required<&ProfileRecord::updated_at>("updatedAt"),
  };
};

template <>
struct Record<ValidationReport> {
  static constexpr std::string_view name = "ValidationReport";
  static constexpr FieldSpec fields[] = {
      required<&ValidationReport::valid>("valid"),
      required<&ValidationReport::warnings>("warnings"),
      required<&ValidationReport::errors>("errors"),
      required<&ValidationReport::native_core_validated>("nativeCoreValidated"),
  };
};

template <>
struct Record<ConfigRevision> {
  static constexpr std::string_view name = "ConfigRevision";
  static constexpr FieldSpec fields[] = {
      required<&ConfigRevision::schema_version>("schemaVersion"),
      required<&ConfigRevision::id>("id"),
      required<&ConfigRevision::profile_id>("profileId"),
      required<&ConfigRevision::source_sha256>("sourceSha256"),
      required<&ConfigRevision::effective_sha256>("effectiveSha256"),
      required<&ConfigRevision::fetched_at>("fetchedAt"),
      optional<&ConfigRevision::subscription>("subscription"),
      required<&ConfigRevision::validation>("validation"),
      with_default<&ConfigRevision::openai_policy>("openaiPolicy"),
  };
};

template <>
struct Record<ProfileDeletion> {
  static constexpr std::string_view name = "ProfileDeletion";
  static constexpr FieldSpec fields[] = {
      required<&ProfileDeletion::profile_id>("profile_id"),
      required<&ProfileDeletion::was_active>("was_active"),
  };
};

template <>
struct Record<Edit> {
  static constexpr std::string_view name = "Edit";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr FieldSpec fields[] = {
      required<&Edit::profile_id>("profileId"),
      required<&Edit::expected_revision>("expectedRevision"),
      required<&Edit::display_name>("displayName"),
      required<&Edit::url>("url"),
      required<&Edit::user_agent>("userAgent"),
  };
};

}  // namespace brimvale::json
