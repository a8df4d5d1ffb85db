/*
 * Applies stored revisions and creates profiles from pasted text. Activation and rollback differ
 * only in where the revision id comes from; both then share one helper that applies it, resyncs
 * the stability manager and builds the reply. Creation writes the profile record first, stores and
 * applies its first revision under the configuration lease, and removes the record's directory
 * again if that second step fails.
 */
#include "app/commands/profile_changes.h"

#include <optional>
#include <string>
#include <utility>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/profile_apply_services.h"
#include "profiles/profile_apply.h"
#include "records/profile.h"

namespace brimvale::app::commands {

namespace {

inline constexpr std::string_view kNothingToRollBackText = "没有可回滚的稳定版本";

// An empty `revision_id` is passed on as it is, so the choice of a default revision is left to the
// apply step and not made here.
asio::awaitable<CommandReply> apply_and_answer(Application& app, Uuid profile_id, std::optional<Uuid> revision_id) {
  auto applying = profiles::apply_profile_revision(profile_apply_services(app), profile_id, revision_id);
  auto applied = co_await std::move(applying);
  // Either way the stability manager reads again which profile is active now.
  sync_stability_with_profile(app);
  if (!applied) co_return reported_error_reply(std::move(applied).error());
  co_return to_json_value(*applied);
}

// A profile without a known good revision is a conflict, kept apart from failures to find the data
// folder or load the record, whose own errors pass through.
Result<Uuid> last_known_good_revision(Application& app, const Uuid& profile_id) {
  const auto data_dir = TRY(app.data_folder());
  const ProfileRecord record = TRY(app.profile_store().load_profile_record(data_dir, profile_id));
  if (!record.last_known_good_revision_id) return fail(AppError::conflict(std::string(kNothingToRollBackText)));
  return *record.last_known_good_revision_id;
}

// The transaction under the configuration-change lock, which is released when this returns; a brief
// hold of it (a start's background step) is waited out.
asio::awaitable<Result<profiles::StoredRevision>> store_first_revision(Application& app,
                                                                       std::filesystem::path data_dir,
                                                                       ProfileRecord record, std::string source) {
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  Result<ConfigurationMutationLease> acquired = co_await std::move(acquiring);
  const ConfigurationMutationLease lease = CO_TRY(std::move(acquired));
  auto storing = profiles::store_and_apply_revision(profile_apply_services(app).staged, std::move(data_dir),
                                                    std::move(record), std::move(source), std::nullopt, true, nullptr);
  // Awaited here and not returned unstarted: the lease lives in this coroutine's frame, so it has
  // to outlast the transaction.
  co_return co_await std::move(storing);
}

asio::awaitable<Result<ProfileUpdateResult>> create_inline(Application& app, std::string display_name,
                                                           std::string source) {
  // `size()` counts bytes, not characters: a name of exactly 4096 bytes passes, while 1366
  // characters of three UTF-8 bytes each make 4098 and are refused. Checked before anything is
  // written.
  if (display_name.size() > commands::kInlineNameLimit) {
    co_return fail(AppError::invalid_input(std::string(commands::kInlineNameTooLongText)));
  }
  const auto data_dir = CO_TRY(app.data_folder());
  // The record is written before the lease is taken, so a lock that cannot be had also reaches the
  // cleanup below.
  const ProfileRecord record = CO_TRY(app.profile_store().create_profile_record(
      data_dir, display_name, ProfileSource{.kind = ProfileSource::Inline{.label = display_name}}));
  // The folder and the record are copied into the call because the cleanup needs both afterwards;
  // the source text is not used again and is moved.
  auto storing = store_first_revision(app, data_dir, record, std::move(source));
  Result<profiles::StoredRevision> stored = co_await std::move(storing);
  if (!stored) {
    // A failed paste leaves no empty profile; a removal that fails changes nothing about the answer.
    (void)app.profile_deletions().remove_profile_directory(data_dir, record.id);
    co_return fail(std::move(stored).error());
  }
  co_return ProfileUpdateResult{.profile = std::move(stored->profile),
                                .revision = std::move(stored->revision),
                                .summary = to_json_value(stored->summary),
                                .updated = true};
}

}  // namespace

asio::awaitable<CommandReply> activate_profile(CommandCall call) {
  // A missing `revisionId` stays empty and reaches the apply step that way.
  auto [profile_id, revision_id] = CO_TRY_ARGS((read_args<Uuid, std::optional<Uuid>>(call, "profileId", "revisionId")));
  auto answering = apply_and_answer(*call.context.app, profile_id, revision_id);
  co_return co_await std::move(answering);
}

asio::awaitable<CommandReply> rollback_profile(CommandCall call) {
  auto [profile_id] = CO_TRY_ARGS(read_args<Uuid>(call, "profileId"));
  Application& app = *call.context.app;
  // Read without the lock: a record changed meanwhile still gets the revision read here.
  const Result<Uuid> revision_id = last_known_good_revision(app, profile_id);
  if (!revision_id) co_return reported_error_reply(revision_id.error());
  // The id is passed explicitly, so the apply step does not fall back to its default revision.
  auto answering = apply_and_answer(app, profile_id, *revision_id);
  co_return co_await std::move(answering);
}

asio::awaitable<CommandReply> create_inline_profile(CommandCall call) {
  auto [display_name, source] = CO_TRY_ARGS((read_args<std::string, std::string>(call, "displayName", "source")));
  auto creating = create_inline(*call.context.app, std::move(display_name), std::move(source));
  Result<ProfileUpdateResult> created = co_await std::move(creating);
  if (!created) co_return reported_error_reply(std::move(created).error());
  co_return to_json_value(*created);
}

}  // namespace brimvale::app::commands
