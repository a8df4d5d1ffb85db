/*
 * Runs one refresh of a remote subscription as a chain of coroutines sharing one registered task.
 * The entry function notes the profile's source, hands that note to the download step, records the
 * outcome and then ends the task. The download step reads the latest revision, fetches, waits for
 * the configuration lease and passes the answer to the commit step. That step reloads the record
 * and the revisions and compares them with the note, as both may have changed meanwhile. Failures
 * come back as Result values, so the lease goes on the way out and the entry function finishes the
 * task.
 */
#include "profiles/subscription_refresh.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profiles/profile_service.h"
#include "profiles/subscription.h"
#include "storage/app_log.h"
#include "storage/profile_documents.h"

namespace brimvale::profiles {
namespace {

using storage::RevisionFile;

// What the refresh noted before its download.
struct RefreshStart {
  std::filesystem::path data_dir;
  Uuid profile_id;
  // Taken from the store's clock before the download; the status check receives it as the start of
  // the request.
  Timestamp started_at;
  std::string url;
  std::string user_agent;
  // Used twice: to decide whether stored validators may be sent, and to notice an edit made during
  // the download.
  std::optional<Timestamp> source_updated_at;
};

// The usage travels beside the result because the fetched metadata is moved into a new revision,
// or dropped when the current one is kept.
struct RefreshOutcome {
  ProfileUpdateResult result;
  std::optional<SubscriptionUsage> usage;  // what the download's usage header said
};

// Null for any other kind of source, so callers test it before reading. The pointer reaches into
// `record` and must not outlive it.
const ProfileSource::RemoteSubscription* remote_source(const ProfileRecord& record) {
  return std::get_if<ProfileSource::RemoteSubscription>(&record.source.kind);
}

// Takes the front element as the latest, so it relies on the store listing revisions newest first.
// An empty list gives nullopt, the case of a profile without a revision.
std::optional<ConfigRevision> latest_revision(std::vector<ConfigRevision> revisions) {
  if (revisions.empty()) return std::nullopt;
  return std::move(revisions.front());
}

// With nullopt for a missing revision, comparing two results treats none and none as equal, and
// none and some as a change.
std::optional<std::string> source_hash(const std::optional<ConfigRevision>& revision) {
  if (!revision) return std::nullopt;
  return revision->source_sha256;
}

// The stored validators, only while they belong to the current address: an edit made at or after
// the last download makes the next refresh download in full.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};
Validators conditional_validators(const std::optional<ConfigRevision>& latest,
                                  const std::optional<Timestamp>& source_updated_at) {
  // Empty validators make the request unconditional, which is also right when there is no stored
  // revision to fall back on.
  if (!latest || !latest->subscription) return {};
  // With a download at 10:00:00, an edit at 09:59:59 keeps the validators, while one at 10:00:00
  // or later drops them. Equal times count as edited, since their order cannot be told.
  if (source_updated_at && !(*source_updated_at < latest->fetched_at)) return {};
  return Validators{latest->subscription->etag, latest->subscription->last_modified};
}

// Steps that, failing, leave no trace in the subscription status.
Result<RefreshStart> prepare_refresh(const SubscriptionServices& services, const Uuid& profile_id) {
  const std::filesystem::path data_dir = TRY(services.apply.profiles.data_dir());
  const storage::ProfileStore& store = services.apply.profiles.store;
  const ProfileRecord record = TRY(store.load_profile_record(data_dir, profile_id));
  const auto* remote = remote_source(record);
  if (remote == nullptr) return fail(AppError::conflict(std::string(kNotRemoteSubscriptionText)));
  return RefreshStart{
      .data_dir = data_dir,
      .profile_id = profile_id,
      .started_at = Timestamp::from_sys_time(store.clock().now()),
      .url = remote->url,
      .user_agent = remote->user_agent,
      .source_updated_at = record.subscription_source_updated_at,
  };
}

Result<void> ensure_source_unchanged(const ProfileRecord& record, const RefreshStart& start) {
  const auto* remote = remote_source(record);
  // The timestamp is compared as well as the values, so an address changed and then changed back
  // during the download is still noticed when the edit moved the timestamp.
  if (remote == nullptr || remote->url != start.url || remote->user_agent != start.user_agent ||
      record.subscription_source_updated_at != start.source_updated_at) {
    return fail(AppError::conflict(std::string(kSourceEditedDuringDownloadText)));
  }
  return {};
}

// A not-modified answer keeps the latest revision.
Result<ProfileUpdateResult> kept_revision_result(const SubscriptionServices& services, const RefreshStart& start,
                                                 const ProfileRecord& record,
                                                 const std::optional<ConfigRevision>& latest,
                                                 SubscriptionTaskHandle& task) {
  // Entered before the source is read: from here a cancel request is refused, and one made earlier
  // ends the refresh here.
  TRY(enter_subscription_save_phase(task));
  if (!latest) return fail(AppError::not_found(std::string(kCurrentRevisionMissingText)));
  const auto source =
      TRY(services.apply.profiles.store.read_revision_file(start.data_dir, record.id, latest->id, RevisionFile::Source));
  return existing_revision_result(record, *latest, source);
}

asio::awaitable<Result<ProfileUpdateResult>> store_refreshed(const SubscriptionServices& services,
                                                             const RefreshStart& start, const ProfileRecord& record,
                                                             std::string text, SubscriptionMetadata metadata,
                                                             SubscriptionTaskRef task) {
  // Lives in this coroutine's frame because the staged change gets its address and uses it across
  // the await below.
  SubscriptionStagedTask staged(std::move(task));
  // Applied exactly when the profile is the active one; otherwise only its own active revision moves.
  auto storing = store_and_apply_revision(services.apply.staged, start.data_dir, record, std::move(text),
                                          std::move(metadata), std::nullopt, &staged);
  Result<StoredRevision> stored = co_await std::move(storing);
  if (!stored) co_return fail(std::move(stored).error());
  // Setting `updated` here is what lets refresh_subscription go on to start the OpenAI generation.
  co_return ProfileUpdateResult{.profile = std::move(stored->profile),
                                .revision = std::move(stored->revision),
                                .summary = to_json_value(stored->summary),
                                .updated = true};
}

// Under the lock: what the download brings, judged against what is stored now.
asio::awaitable<Result<ProfileUpdateResult>> commit_refresh(const SubscriptionServices& services,
                                                            const RefreshStart& start,
                                                            const std::optional<ConfigRevision>& latest_at_start,
                                                            FetchedSubscription fetched, SubscriptionTaskRef task) {
  const storage::ProfileStore& store = services.apply.profiles.store;
  // Loaded afresh rather than carried over from the start, because the profile could be edited or
  // removed while the download ran without the lock.
  const ProfileRecord record = CO_TRY(store.load_profile_record(start.data_dir, start.profile_id));
  CO_TRY(ensure_source_unchanged(record, start));
  const std::optional<ConfigRevision> latest =
      latest_revision(CO_TRY(store.list_config_revisions(start.data_dir, start.profile_id)));

  // Compares content hashes, not revision ids. A revision stored meanwhile with the same source
  // hash passes as no change, and so does having no revision both times.
  if (source_hash(latest) != source_hash(latest_at_start)) {
    // Another refresh stored a revision meanwhile: only the very same text may still be answered.
    if (!latest || !fetched.text) co_return fail(AppError::conflict(std::string(kRevisionReplacedDuringDownloadText)));
    const auto unchanged =
        CO_TRY(unchanged_refresh_result(services.apply.profiles, start.data_dir, record, *latest, *fetched.text));
    if (!unchanged) co_return fail(AppError::conflict(std::string(kRevisionReplacedDuringDownloadText)));
    CO_TRY(enter_subscription_save_phase(*task));
    co_return std::move(*unchanged);
  }

  // Stops a cancelled task before anything is written; the save phase checks once more, under the
  // task's own lock, and closes the gap between the two.
  CO_TRY(ensure_subscription_task_not_cancelled(*task));
  if (fetched.not_modified) co_return kept_revision_result(services, start, record, latest, *task);
  if (!fetched.text) co_return fail(AppError::subscription(std::string(kBodyEmptyText)));

  const ProfileRecord current = CO_TRY(store.load_profile_record(start.data_dir, start.profile_id));
  const std::optional<ConfigRevision> newest =
      latest_revision(CO_TRY(store.list_config_revisions(start.data_dir, start.profile_id)));
  // A first refresh has no revision to compare with and goes straight to storing. Otherwise an
  // identical text ends here without a new revision.
  if (newest) {
    const auto unchanged =
        CO_TRY(unchanged_refresh_result(services.apply.profiles, start.data_dir, current, *newest, *fetched.text));
    if (unchanged) {
      CO_TRY(enter_subscription_save_phase(*task));
      co_return std::move(*unchanged);
    }
  }
  // The text is moved only now, because the comparison above still needed it.
  auto storing = store_refreshed(services, start, current, std::move(*fetched.text), std::move(fetched.metadata), task);
  co_return co_await std::move(storing);
}

// From the revision list on: every failure here is recorded in the subscription status.
asio::awaitable<Result<RefreshOutcome>> download_and_commit(const SubscriptionServices& services,
                                                            const RefreshStart& start, SubscriptionTaskRef task,
                                                            DownloadOptions download) {
  const storage::ProfileStore& store = services.apply.profiles.store;
  // Kept for the whole download: it supplies the validators, and the commit step compares its hash
  // with what is stored by then.
  const std::optional<ConfigRevision> latest =
      latest_revision(CO_TRY(store.list_config_revisions(start.data_dir, start.profile_id)));
  Validators validators = conditional_validators(latest, start.source_updated_at);

  // Resolved before the fetch, so a missing proxy port or an earlier cancel request ends the
  // refresh without contacting the server.
  const SubscriptionFetchContext route = CO_TRY(resolve_subscription_download_route(services.route, download, task));
  auto fetching = fetch_subscription(start.url, start.user_agent, std::move(validators.etag),
                                     std::move(validators.last_modified), route);
  Result<FetchedSubscription> fetched = co_await std::move(fetching);
  if (!fetched) co_return fail(std::move(fetched).error());
  // Copied out first, as `fetched` is moved into the commit step below.
  const std::optional<SubscriptionUsage> usage = fetched->metadata.usage;

  // Held until the commit part ends, on every path.
  auto waiting = services.apply.mutation_guard.acquire_or_cancel(*task, services.lock_wait.limit, services.lock_wait.step);
  Result<ConfigurationMutationLease> lease = co_await std::move(waiting);
  // When the wait runs out or is cancelled, the downloaded text is dropped and nothing has been
  // stored.
  if (!lease) co_return fail(std::move(lease).error());
  auto committing = commit_refresh(services, start, latest, std::move(*fetched), task);
  Result<ProfileUpdateResult> committed = co_await std::move(committing);
  if (!committed) co_return fail(std::move(committed).error());
  co_return RefreshOutcome{.result = std::move(*committed), .usage = usage};
}

// The refresh's outcome in the status document, from the task as it stands before it ends. A
// cancelled refresh records nothing; a failure to record a success is only a warning.
void record_refresh_status(const SubscriptionServices& services, const RefreshStart& start,
                           const SubscriptionTaskHandle& task, const Result<RefreshOutcome>& refreshed) {
  // The test needs both parts: a refresh that succeeded is recorded even if a cancel was
  // requested.
  if (!refreshed && task.cancel_requested()) return;
  storage::SubscriptionCheck check{
      .kind = storage::SubscriptionObservationKind::Config,
      .request_started_at = start.started_at,
      .task = subscription_task_snapshot(task),
  };
  if (refreshed) {
    check.usage = refreshed->usage;
  } else {
    check.failure = refreshed.error();
  }
  const Result<void> recorded =
      storage::update_subscription_status(services.apply.profiles.store, start.data_dir, start.profile_id, check);
  // When the refresh failed too, the caller already gets that error, so the unsaved status adds no
  // warning.
  if (!recorded && refreshed) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::SubscriptionTask,
                            kRefreshStatusUnsavedText);
  }
}

}  // namespace

asio::awaitable<std::expected<ProfileUpdateResult, CommandError>> refresh_subscription(SubscriptionServices services,
                                                                                       SubscriptionTaskRef task,
                                                                                       Uuid profile_id,
                                                                                       DownloadOptions download) {
  const Result<RefreshStart> start = prepare_refresh(services, profile_id);
  // No status can be written on this path, since the data folder and start time it needs are part
  // of the value that failed to come.
  if (!start) co_return std::unexpected(fail_subscription_task_command(*task, start.error()));

  auto running = download_and_commit(services, *start, task, download);
  Result<RefreshOutcome> refreshed = co_await std::move(running);
  // Both ways out below finish the task, so the status snapshot has to be taken before them.
  record_refresh_status(services, *start, *task, refreshed);
  if (!refreshed) co_return std::unexpected(fail_subscription_task_command(*task, refreshed.error()));

  finish_subscription_task(*task, std::nullopt);
  // After the lock is released, since the generation takes it itself; its outcome changes nothing here.
  const ProfileUpdateResult& result = refreshed->result;
  // A kept revision starts no generation, and an empty starter is skipped, since calling an empty
  // std::function would throw.
  if (result.updated && result.profile.openai_policy.auto_maintain && services.start_openai_generation) {
    (void)services.start_openai_generation(profile_id);
  }
  // `result` refers into `refreshed`, so the move has to come after its last use.
  co_return std::move(refreshed->result);
}

}  // namespace brimvale::profiles
