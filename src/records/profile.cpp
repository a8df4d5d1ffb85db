/*
 * Turns profiles, their revisions and the results of profile commands into JSON, and renders the
 * stored documents from that same JSON. A profile has two forms: the full record with the
 * subscription url, and a public view that carries a host in its place. Command results embed the
 * public view. Shared builders write the keys both forms have in common, so a change to one of
 * them reaches several outputs at once, including the hash used as the edit revision.
 */
#include "records/profile.h"

#include <nlohmann/json.hpp>

#include "records/json_list.h"
#include "records/record_writing.h"
#include "records/stored_document.h"
#include "util/json_write.h"
#include "util/sha256.h"
#include "util/url_host.h"

namespace brimvale {
namespace {

// `type` first, then the variant's own keys.
nlohmann::ordered_json source_object(std::string_view word) {
  // The result is an object that already holds its type, so callers only add keys after it.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = word;
  return out;
}

// Serves both the full and the public source, so a key added here appears in both. Source keys are
// in snake_case, unlike the camelCase keys of the profile around them.
nlohmann::ordered_json shared_source_value(const ProfileSource::LocalFile& file) {
  nlohmann::ordered_json out = source_object("local_file");
  out["source_path"] = file.source_path;
  return out;
}

// Writes the label alone; the output has no key for the text itself.
nlohmann::ordered_json shared_source_value(const ProfileSource::Inline& text) {
  nlohmann::ordered_json out = source_object("inline");
  out["label"] = text.label;
  return out;
}

// The keys a profile record and its public view share, written around the source and update time.
template <typename R>
nlohmann::ordered_json profile_value(const R& record, auto write_source_and_time) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = record.schema_version;
  out["id"] = record.id.to_string();
  out["displayName"] = record.display_name;
  // The callback runs at this point so that its keys land between displayName and routingMode. The
  // full record adds two keys here, the public view one.
  write_source_and_time(out);
  out["routingMode"] = json::word_of(record.routing_mode);
  out["openaiPolicy"] = to_json_value(record.openai_policy);
  out["activeRevisionId"] = optional_uuid_text(record.active_revision_id);
  out["lastKnownGoodRevisionId"] = optional_uuid_text(record.last_known_good_revision_id);
  out["createdAt"] = format_rfc3339(record.created_at);
  out["updatedAt"] = format_rfc3339(record.updated_at);
  return out;
}

// The head every command result shares: the profile, its revision and the summary.
nlohmann::ordered_json result_head(const PublicProfileRecord& profile, const ConfigRevision& revision,
                                   const ConfigSummaryJson& summary, bool updated) {
  // Takes the public profile, so a command result built on this head shows the host of a
  // subscription and not its url.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profile"] = to_json_value(profile);
  out["revision"] = to_json_value(revision);
  out["summary"] = summary;
  out["updated"] = updated;
  return out;
}

}  // namespace

std::string public_subscription_host(std::string_view url) {
  // A url from which no host can be read gives the fixed placeholder name, so the public view has
  // a text in either case.
  return url_host(url).value_or(std::string(kUnnamedSubscriptionHost));
}

PublicProfileRecord public_profile_from_record(const ProfileRecord& record) {
  PublicProfileSource source;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // Only this kind changes on the way to the public view: the url is replaced by its host
        // and the user agent is kept.
        if constexpr (std::is_same_v<Kind, ProfileSource::RemoteSubscription>) {
          source.kind = PublicProfileSource::RemoteSubscription{public_subscription_host(kind.url), kind.user_agent};
        } else {
          // Other kinds are copied whole. A new kind with data that must stay out of the public
          // view needs a branch of its own above.
          source.kind = kind;
        }
      },
      record.source.kind);
  // Designated initialisers must follow the declaration order of the struct. The time of the last
  // subscription source update is not carried over.
  return PublicProfileRecord{
      .schema_version = record.schema_version,
      .id = record.id,
      .display_name = record.display_name,
      .source = std::move(source),
      .routing_mode = record.routing_mode,
      .openai_policy = record.openai_policy,
      .active_revision_id = record.active_revision_id,
      .last_known_good_revision_id = record.last_known_good_revision_id,
      .created_at = record.created_at,
      .updated_at = record.updated_at,
  };
}

std::string subscription_edit_revision(const ProfileRecord& record) {
  // Hashes the full record as JSON, so a change to any written field, such as the display name or
  // updatedAt, gives another revision. Renaming, adding or reordering keys in that JSON changes
  // the revision of an otherwise untouched profile too.
  return sha256_hex(to_compact_json(to_json_value(record)));
}

nlohmann::ordered_json to_json_value(const ProfileSource& source) {
  return std::visit(
      [](const auto& kind) -> nlohmann::ordered_json {
        using Kind = std::decay_t<decltype(kind)>;
        // The branch has to be chosen at compile time, since the url exists only on this kind and
        // the shared overloads do not accept it.
        if constexpr (std::is_same_v<Kind, ProfileSource::RemoteSubscription>) {
          nlohmann::ordered_json out = source_object("remote_subscription");
          out["url"] = kind.url;
          out["user_agent"] = kind.user_agent;
          return out;
        } else {
          return shared_source_value(kind);
        }
      },
      source.kind);
}

nlohmann::ordered_json to_json_value(const PublicProfileSource& source) {
  return std::visit(
      [](const auto& kind) -> nlohmann::ordered_json {
        using Kind = std::decay_t<decltype(kind)>;
        // Same layout as the full source, with host where that one has url.
        if constexpr (std::is_same_v<Kind, PublicProfileSource::RemoteSubscription>) {
          nlohmann::ordered_json out = source_object("remote_subscription");
          out["host"] = kind.host;
          out["user_agent"] = kind.user_agent;
          return out;
        } else {
          return shared_source_value(kind);
        }
      },
      source.kind);
}

nlohmann::ordered_json to_json_value(const ProfileRecord& record) {
  // The callback is run before profile_value returns, so capturing the record by reference is
  // enough.
  return profile_value(record, [&](nlohmann::ordered_json& out) {
    out["source"] = to_json_value(record.source);
    out["subscriptionSourceUpdatedAt"] = optional_time_text(record.subscription_source_updated_at);
  });
}

nlohmann::ordered_json to_json_value(const PublicProfileRecord& record) {
  // Adds the source alone: the key subscriptionSourceUpdatedAt is missing from the public view,
  // not null.
  return profile_value(record, [&](nlohmann::ordered_json& out) { out["source"] = to_json_value(record.source); });
}

nlohmann::ordered_json to_json_value(const ValidationReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["valid"] = report.valid;
  out["warnings"] = report.warnings;
  out["errors"] = report.errors;
  out["nativeCoreValidated"] = report.native_core_validated;
  return out;
}

// Used for command results as well as for the stored revision document, so a changed key alters
// both the answer and the stored form.
nlohmann::ordered_json to_json_value(const ConfigRevision& revision) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = revision.schema_version;
  out["id"] = revision.id.to_string();
  out["profileId"] = revision.profile_id.to_string();
  out["sourceSha256"] = revision.source_sha256;
  out["effectiveSha256"] = revision.effective_sha256;
  out["fetchedAt"] = format_rfc3339(revision.fetched_at);
  out["subscription"] = optional_record(revision.subscription);
  out["validation"] = to_json_value(revision.validation);
  out["openaiPolicy"] = to_json_value(revision.openai_policy);
  return out;
}

nlohmann::ordered_json to_json_value(const ProfileDeletion& deletion) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // These snake_case keys are also the stored form of a deletion, as render_document below writes
  // this same object.
  out["profile_id"] = deletion.profile_id.to_string();
  out["was_active"] = deletion.was_active;
  return out;
}

nlohmann::ordered_json to_json_value(const Edit& edit) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profileId"] = edit.profile_id.to_string();
  out["expectedRevision"] = edit.expected_revision;
  out["displayName"] = edit.display_name;
  // An edit carries the whole url, where the public profile has only the host.
  out["url"] = edit.url;
  out["userAgent"] = edit.user_agent;
  return out;
}

nlohmann::ordered_json to_json_value(const ProfileDetails& details) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profile"] = to_json_value(details.profile);
  out["revisions"] = to_json_array(details.revisions);
  // nullptr becomes a JSON null here, so details without a summary keep the key.
  out["summary"] = details.summary.value_or(nullptr);
  return out;
}

nlohmann::ordered_json to_json_value(const ProfileUpdateResult& result) {
  return result_head(result.profile, result.revision, result.summary, result.updated);
}

nlohmann::ordered_json to_json_value(const SubscriptionImportResult& result) {
  // Starts from the head that an update result consists of, then appends the keys only an import
  // has, so the first four keys are the same in both.
  nlohmann::ordered_json out = result_head(result.profile, result.revision, result.summary, result.updated);
  out["created"] = result.created;
  out["activated"] = result.activated;
  out["openAiGeneration"] = json::word_of(result.open_ai_generation);
  out["openAiError"] = result.open_ai_error;
  out["observationError"] = result.observation_error;
  return out;
}

// Stores the full record, url included, from the same JSON that the edit revision hashes. The
// public view has no such overload here. A rendering failure goes back to the caller in the
// Result.
Result<std::string> render_document(const ProfileRecord& record) { return render_stored_document(to_json_value(record)); }

Result<std::string> render_document(const ConfigRevision& revision) {
  return render_stored_document(to_json_value(revision));
}

Result<std::string> render_document(const ProfileDeletion& deletion) {
  return render_stored_document(to_json_value(deletion));
}

// Parsing and checking are left to the generic reader, and its error is returned unchanged.
Result<Edit> deserialize_edit(const json::Value& input) { return json::read_value<Edit>(input); }

}  // namespace brimvale
