/*
 * Reads a remote subscription's editable values and saves changed ones back. A load turns the
 * stored record into an Edit with a token computed from that record; a save reloads the record,
 * compares the tokens, then takes the input through trimming, limits, address normalisation and a
 * search for duplicates. Each step returns its failure at once, and the single write follows all
 * these checks, so a refused edit has changed no more than a local copy.
 */
#include "profiles/subscription_edit.h"

#include <string>
#include <utility>
#include <variant>

#include "profiles/subscription.h"
#include "profiles/subscription_task.h"
#include "util/rfc3339.h"
#include "util/utf8.h"

namespace brimvale::profiles {
namespace {

using RemoteSubscription = ProfileSource::RemoteSubscription;

// Null when the source is of another kind. The pointer leads into `record`, so it holds only while
// that record lives and its source is not replaced.
const RemoteSubscription* remote_source(const ProfileRecord& record) {
  return std::get_if<RemoteSubscription>(&record.source.kind);
}

Edit edit_of(const ProfileRecord& record, const RemoteSubscription& source) {
  return Edit{
      .profile_id = record.id,
      .expected_revision = subscription_edit_revision(record),
      .display_name = record.display_name,
      .url = source.url,
      .user_agent = source.user_agent,
  };
}

// The trimmed values of an edit once they passed their limits; the address normalised.
struct EditedSource {
  std::string display_name;
  std::string url;
  std::string user_agent;
};

Result<EditedSource> checked_values(const Edit& input) {
  const std::string_view name = utf8::trim_white_space(input.display_name);
  // Bytes count here, not characters: 66 Chinese characters of three bytes each make 198 and pass,
  // 67 make 201 and are refused. Because trimming comes first, a name of blanks alone is empty.
  if (name.empty() || name.size() > kEditNameLimit || contains_control_chars(name)) {
    return fail(AppError::invalid_input(std::string(kEditNameInvalidText)));
  }
  const std::string_view url = utf8::trim_white_space(input.url);
  const std::string_view user_agent = utf8::trim_white_space(input.user_agent);
  if (url.size() > kEditUrlLimit || user_agent.size() > kEditUserAgentLimit || contains_control_chars(user_agent)) {
    return fail(AppError::invalid_input(std::string(kEditSourceInvalidText)));
  }
  SubscriptionUrl normalised = TRY(validate_subscription_url(url));
  return EditedSource{
      .display_name = std::string(name),
      .url = std::move(normalised.url),
      .user_agent = user_agent.empty() ? std::string(kDefaultSubscriptionUserAgent) : std::string(user_agent),
  };
}

// Another subscription already downloads from `url`. A stored address the check refuses never counts
// as equal: it names no download at all.
Result<void> ensure_address_unique(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                   const Uuid& profile_id, const std::string& url) {
  for (const ProfileRecord& other : TRY(store.list_profile_records(data_dir))) {
    // Without this skip, a save that changes only the name would conflict with the profile's own
    // address.
    if (other.id == profile_id) continue;
    const RemoteSubscription* source = remote_source(other);
    if (source == nullptr) continue;
    // Normalised the same way as `url`, so two spellings that normalise alike are found equal.
    const auto stored = validate_subscription_url(source->url);
    if (stored && stored->url == url) return fail(AppError::conflict(std::string(kEditDuplicateUrlText)));
  }
  return {};
}

}  // namespace

Result<Edit> load_subscription_edit(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                    const Uuid& profile_id) {
  const ProfileRecord record = TRY(store.load_profile_record(data_dir, profile_id));
  const RemoteSubscription* source = remote_source(record);
  if (source == nullptr) return fail(AppError::invalid_input(std::string(kEditReadNotRemoteText)));
  return edit_of(record, *source);
}

Result<Edit> store_subscription_edit(const storage::ProfileStore& store, const std::filesystem::path& data_dir,
                                     const Edit& input) {
  ProfileRecord record = TRY(store.load_profile_record(data_dir, input.profile_id));
  // The token is checked before anything else of the record, so a stale page learns first that it is stale.
  if (subscription_edit_revision(record) != input.expected_revision) {
    return fail(AppError::conflict(std::string(kEditStaleText)));
  }
  const RemoteSubscription* stored = remote_source(record);
  if (stored == nullptr) return fail(AppError::invalid_input(std::string(kEditSaveNotRemoteText)));

  EditedSource edited = TRY(checked_values(input));
  TRY(ensure_address_unique(store, data_dir, record.id, edited.url));

  const Timestamp now = Timestamp::from_sys_time(store.clock().now());
  // Must run before the source is replaced below: `stored` points into `record` and would dangle
  // after that assignment.
  if (edited.url != stored->url || edited.user_agent != stored->user_agent) record.subscription_source_updated_at = now;
  record.display_name = std::move(edited.display_name);
  record.source.kind = RemoteSubscription{.url = std::move(edited.url), .user_agent = std::move(edited.user_agent)};
  record.updated_at = now;
  TRY(store.store_profile_record(data_dir, record));
  // Read back from the store, so the answer carries the token of the record just written and can
  // be the base of a further edit.
  return load_subscription_edit(store, data_dir, record.id);
}

}  // namespace brimvale::profiles
