/*
 * Runs one subscription import on a registered task, from the first lookup to the task's end. The
 * URL is looked up twice: before the download, where a match is answered without any request, and
 * again under the configuration lock, since it may have been stored meanwhile. A new profile is
 * created only when both lookups find nothing. `run_import` does this work and hands back its
 * result or failure; `import_subscription` ends the task with that outcome and then starts the
 * generation if one was asked for.
 */
#include "profiles/subscription_import.h"

#include <fmt/format.h>

#include <utility>

#include "profiles/profile_service.h"
#include "profiles/subscription.h"
#include "storage/profile_documents.h"

namespace brimvale::profiles {
namespace {

// `created` and `updated` are false because a match stores no new content. `activated` is passed
// as true only after the apply succeeded; `start_generation_if_asked` later reads it.
SubscriptionImportResult existing_import_result(ProfileUpdateResult existing, bool activated) {
  SubscriptionImportResult result;
  result.profile = std::move(existing.profile);
  result.revision = std::move(existing.revision);
  result.summary = std::move(existing.summary);
  result.updated = false;
  result.created = false;
  result.activated = activated;
  return result;
}

// The first check, before any download: a match is answered (and selected when asked) at once.
asio::awaitable<Result<SubscriptionImportResult>> import_existing(const SubscriptionServices& services,
                                                                  SubscriptionTaskRef task,
                                                                  ProfileUpdateResult existing, bool activate) {
  // Entered before the apply, so a refusal here ends the import with nothing selected.
  CO_TRY(enter_subscription_save_phase(*task));
  if (!activate) co_return existing_import_result(std::move(existing), false);
  auto applying = apply_profile_revision(services.apply, existing.profile.id, existing.revision.id);
  Result<ProfileDetails> applied = co_await std::move(applying);
  if (!applied) co_return fail(std::move(applied).error());
  // The profile found by the lookup predates the apply, so the one the apply returned replaces it;
  // revision and summary stay as found.
  existing.profile = std::move(applied->profile);
  co_return existing_import_result(std::move(existing), true);
}

// The second check, under the lock: a profile that got this URL while the download ran.
asio::awaitable<Result<SubscriptionImportResult>> import_found_under_lock(const SubscriptionServices& services,
                                                                          const std::filesystem::path& data_dir,
                                                                          SubscriptionTaskRef task,
                                                                          ProfileUpdateResult existing, bool activate) {
  CO_TRY(enter_subscription_save_phase(*task));
  if (!activate) co_return existing_import_result(std::move(existing), false);
  // Passed by address to the apply below, so it has to live in this frame until that call has been
  // awaited.
  SubscriptionStagedTask staged(task);
  auto applying = apply_existing_revision(services.apply.staged, existing.profile.id, existing.revision.id, &staged);
  Result<void> applied = co_await std::move(applying);
  if (!applied) co_return fail(std::move(applied).error());
  // This apply returns success alone, without a profile, so the record is read again to answer
  // with its state after the activation.
  const ProfileRecord record = CO_TRY(services.apply.profiles.store.load_profile_record(data_dir, existing.profile.id));
  existing.profile = public_profile_from_record(record);
  co_return existing_import_result(std::move(existing), true);
}

// The new profile with the download as its first revision; a failure leaves no profile behind.
asio::awaitable<Result<SubscriptionImportResult>> import_new(const SubscriptionServices& services,
                                                             const std::filesystem::path& data_dir,
                                                             SubscriptionTaskRef task,
                                                             const SubscriptionImportRequest& request,
                                                             FetchedSubscription fetched) {
  const storage::ProfileStore& store = services.apply.profiles.store;
  // The revision is stored for this record, so the record has to exist first; that is why a
  // failing store step below must take it away again.
  const ProfileRecord record = CO_TRY(store.create_profile_record(
      data_dir, request.display_name,
      ProfileSource{.kind = ProfileSource::RemoteSubscription{.url = request.url, .user_agent = request.user_agent}}));

  SubscriptionStagedTask staged(task);
  // Copied out before `fetched.metadata` is moved into the store call; the usage is needed once
  // more for the check record at the end.
  const std::optional<SubscriptionUsage> usage = fetched.metadata.usage;
  // Dereferencing `text` relies on `run_import` having refused a fetch that brought none.
  auto storing = store_and_apply_revision(services.apply.staged, data_dir, record, std::move(*fetched.text),
                                          std::move(fetched.metadata), request.activate_after_import, &staged);
  Result<StoredRevision> stored = co_await std::move(storing);
  if (!stored) {
    // Whatever the removal says, the answer is the failure that made it necessary.
    (void)services.deletions.remove_profile_directory(data_dir, record.id);
    co_return fail(std::move(stored).error());
  }

  const storage::SubscriptionCheck check{
      .kind = storage::SubscriptionObservationKind::Config,
      .request_started_at = Timestamp::from_sys_time(store.clock().now()),
      .usage = usage,
  };
  co_return finish_subscription_import(services.apply.profiles, data_dir,
                                       ProfileUpdateResult{.profile = std::move(stored->profile),
                                                           .revision = std::move(stored->revision),
                                                           .summary = to_json_value(stored->summary),
                                                           .updated = true},
                                       check, request.activate_after_import);
}

// Everything between the task's registration and its end.
asio::awaitable<Result<SubscriptionImportResult>> run_import(const SubscriptionServices& services,
                                                             SubscriptionTaskRef task,
                                                             const SubscriptionImportRequest& request) {
  CO_TRY(ensure_subscription_task_not_cancelled(*task));
  const std::filesystem::path data_dir = CO_TRY(services.apply.profiles.data_dir());

  std::optional<ProfileUpdateResult> existing =
      CO_TRY(find_existing_subscription(services.apply.profiles, data_dir, request.url));
  if (existing) {
    auto answering = import_existing(services, task, std::move(*existing), request.activate_after_import);
    co_return co_await std::move(answering);
  }

  const SubscriptionFetchContext route = CO_TRY(resolve_subscription_download_route(services.route, request.download, task));
  auto fetching = fetch_subscription(request.url, request.user_agent, std::nullopt, std::nullopt, route);
  Result<FetchedSubscription> fetched = co_await std::move(fetching);
  if (!fetched) co_return fail(std::move(fetched).error());
  // A fetch can succeed and still bring no text. A first revision needs content, so that counts as
  // a failure here.
  if (!fetched->text) co_return fail(AppError::subscription(std::string(kNoImportContentText)));

  // Held to the end of the usage record, on every path.
  auto waiting = services.apply.mutation_guard.acquire_or_cancel(*task, services.lock_wait.limit, services.lock_wait.step);
  // The lock is asked for only after the download, so a slow server does not hold up other
  // configuration changes. The lease is a local of this coroutine: the functions awaited below run
  // under it and must not try to take the lock again.
  Result<ConfigurationMutationLease> lease = co_await std::move(waiting);
  if (!lease) co_return fail(std::move(lease).error());
  // A cancel may have arrived during the wait, so it is looked for once more before anything is
  // written.
  CO_TRY(ensure_subscription_task_not_cancelled(*task));

  // The first lookup ran without the lock. If another change stored this URL during the download,
  // going on from the old answer would create a second profile for it.
  existing = CO_TRY(find_existing_subscription(services.apply.profiles, data_dir, request.url));
  if (existing) {
    auto answering = import_found_under_lock(services, data_dir, task, std::move(*existing), request.activate_after_import);
    co_return co_await std::move(answering);
  }
  auto importing = import_new(services, data_dir, task, request, std::move(*fetched));
  co_return co_await std::move(importing);
}

// Three kinds have advice of their own. The rest share the general one, including the Platform
// failure used when no generation is available.
std::string_view generation_advice(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::NotFound: return kGenerationNotFoundAdvice;
    case AppError::Kind::Conflict: return kGenerationConflictAdvice;
    case AppError::Kind::Io: return kGenerationIoAdvice;
    default: return kGenerationOtherAdvice;
  }
}

// Started only after the lock is released: the generation takes it itself without waiting.
void start_generation_if_asked(const SubscriptionServices& services, const SubscriptionImportRequest& request,
                               SubscriptionImportResult& result) {
  // A stored profile that was merely found, neither created nor activated, starts no generation
  // even when asked, and the result's generation fields are left untouched.
  if (!request.generate_openai || !(result.created || result.activated)) return;
  // Preset to a failure, so an unset callback takes the same path as one that refuses to start.
  Result<void> started = fail(AppError::platform(std::string(kGenerationUnavailableText)));
  if (services.start_openai_generation) started = services.start_openai_generation(result.profile.id);
  if (started) {
    result.open_ai_generation = OpenAiGenerationState::Started;
    return;
  }
  // A failed start is noted in the result only; the import itself still counts as successful.
  result.open_ai_generation = OpenAiGenerationState::Failed;
  result.open_ai_error = openai_generation_error_text(started.error());
}

}  // namespace

// Test and set are one atomic step, so of two simultaneous calls exactly one gets the lease.
// `import_subscription` does not call this itself: whoever starts an import has to take the lease
// first and keep it until the import has ended.
Result<SubscriptionImportGuard::Lease> SubscriptionImportGuard::try_begin() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return fail(AppError::conflict(std::string(kImportRunningText)));
  return Lease(&running_);
}

// Built from the failure's code and kind alone; its own message does not appear. A Conflict gives
// its code word, the full-width colon and `kGenerationConflictAdvice`.
std::string openai_generation_error_text(const AppError& failure) {
  return fmt::format("{}：{}", error_code_word(error_code_of(failure)), generation_advice(failure.kind));
}

// The parameters are taken by value because `run_import` and its helpers keep references to
// `services` and `request` across suspensions; this frame keeps both alive until they are done.
asio::awaitable<std::expected<SubscriptionImportResult, CommandError>> import_subscription(
    SubscriptionServices services, SubscriptionTaskRef task, SubscriptionImportRequest request) {
  auto running = run_import(services, task, request);
  Result<SubscriptionImportResult> imported = co_await std::move(running);
  if (!imported) co_return std::unexpected(fail_subscription_task_command(*task, imported.error()));
  // The locals of `run_import` are gone by now, the lock's lease among them. The task ends as
  // successful before the generation starts, so a refused start cannot change its outcome.
  finish_subscription_task(*task, std::nullopt);
  start_generation_if_asked(services, request, *imported);
  co_return std::move(*imported);
}

}  // namespace brimvale::profiles
