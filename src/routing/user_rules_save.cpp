/*
 * Replaces the stored user rules under optimistic concurrency: the revision and the context
 * fingerprint read at the start are compared again before the first change and once more after the
 * core has loaded the candidate, since other work may run during each await. Whatever can fail
 * without changing anything comes first, so an early failure needs no undoing. Undoing is split in
 * two: `persist_user_rules` puts back the files it wrote, and `save_user_rules_flow` puts back the
 * core. Without a running core only the file half applies.
 */
#include "routing/user_rules_save.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "config/user_rule_grammar.h"
#include "core/mihomo_api.h"
#include "records/command_error.h"
#include "routing/user_rules_check.h"
#include "storage/user_rules_store.h"

namespace brimvale::routing {

namespace {

AppError context_changed() { return AppError::conflict(std::string(kUserRulesContextChangedText)); }

// The separator is added only once there is text before it: "a" and "b" give "a；b", a single text
// stays as it is, and no texts give an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) {
    if (!all.empty()) all += "；";
    all += text;
  }
  return all;
}

}  // namespace

Result<UserRulesDocument> load_stored_user_rules(const StagedChangeServices& services,
                                                 const std::filesystem::path& data_dir) {
  // The same normaliser is handed over here and on every store, so what is written and what is
  // read back are held to one grammar.
  return storage::load_user_rules_document(services.fs, data_dir, &normalize_user_rules, services.store.clock());
}

Result<UserRulesDocument> next_user_rules_revision(const UserRulesDocument& stored, std::vector<UserRule> rules,
                                                   std::uint64_t expected_revision, Timestamp now) {
  if (stored.revision != expected_revision) return fail(AppError::conflict(std::string(kUserRulesStaleText)));
  // The revision is unsigned, so adding 1 to the largest value would wrap to 0 and a new version
  // would look older than its predecessor.
  if (stored.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kUserRulesRevisionExhaustedText)));
  }
  UserRulesDocument next;
  next.schema_version = storage::kUserRulesSchemaVersion;
  next.revision = stored.revision + 1;
  next.updated_at = now;
  next.rules = std::move(rules);
  next.history.reserve(storage::kMaxUserRulesHistory);
  // The outgoing version is named by its own revision and keeps its own time: saving over revision
  // 7 makes revision 8, whose first history entry has the id "7" and the time at which 7 was made.
  next.history.push_back(UserRulesRevision{
      .id = std::to_string(stored.revision), .created_at = stored.updated_at, .rules = stored.rules});
  for (const UserRulesRevision& entry : stored.history) {
    // The entry pushed above counts towards the limit, so a full history loses its last entry with
    // each save.
    if (next.history.size() == storage::kMaxUserRulesHistory) break;
    next.history.push_back(entry);
  }
  return next;
}

Result<void> recheck_user_rules_context(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                        std::string_view fingerprint, std::uint64_t expected_revision) {
  const RoutingContext fresh = TRY(load_routing_context(services, data_dir));
  // Both mismatches give the same conflict, while a failure to load the context or the document
  // comes back as its own error.
  if (fresh.fingerprint != fingerprint) return fail(context_changed());
  const UserRulesDocument stored = TRY(load_stored_user_rules(services, data_dir));
  if (stored.revision != expected_revision) return fail(context_changed());
  return {};
}

Result<void> persist_user_rules(const StagedChangeServices& services, const std::filesystem::path& data_dir,
                                const UserRulesDocument& next, bool has_active_profile, std::string_view candidate,
                                const UserRulesDocument& stored, const std::optional<std::string>& previous_active) {
  Result<void> written = storage::store_user_rules_document(services.fs, data_dir, next, &normalize_user_rules);
  // The second file is written only after the first succeeded, and without an active profile it is
  // not written at all.
  if (written && has_active_profile) written = services.store.store_active_config(data_dir, candidate);
  if (written) return {};

  // Both files go back whichever write failed: a failed replacement may still have taken effect.
  std::vector<std::string> restore_failures;
  // The second restore is tried even when the first fails, so that one bad file does not keep the
  // other from going back.
  const Result<void> rules_back = storage::store_user_rules_document(services.fs, data_dir, stored, &normalize_user_rules);
  if (!rules_back) restore_failures.push_back(error_display_text(rules_back.error()));
  const Result<void> active_back = services.store.store_active_config(
      data_dir, previous_active ? std::optional<std::string_view>(*previous_active) : std::nullopt);
  if (!active_back) restore_failures.push_back(error_display_text(active_back.error()));
  // `written` still holds the failure that started the restore, and that is what the caller gets.
  if (restore_failures.empty()) return written;
  return fail(AppError::io(fmt::format("规则持久化失败，恢复原文件也失败：{}；{}", error_display_text(written.error()),
                                       joined(restore_failures))));
}

// The services and the rules are taken by value because the coroutine outlives the call
// expression; references could dangle after the first suspension.
asio::awaitable<Result<UserRulesView>> save_user_rules_flow(StagedChangeServices services, std::vector<UserRule> rules,
                                                            std::uint64_t expected_revision) {
  const std::filesystem::path data_dir = CO_TRY(services.data_folder());
  const UserRulesDocument stored = CO_TRY(load_stored_user_rules(services, data_dir));
  if (stored.revision != expected_revision) co_return fail(AppError::conflict(std::string(kUserRulesStaleText)));
  const RoutingContext context = CO_TRY(load_routing_context(services, data_dir));

  // A list that does not normalise fails with its own input error; the validation would carry that
  // error's display text, which a second input error would prefix once more.
  CO_TRY(normalize_user_rules(rules));
  UserRulesValidation validation = CO_TRY(validate_user_rules_against_context(services, context, rules));
  if (!validation.valid) co_return fail(AppError::invalid_input(joined(validation.errors)));

  // The callback may be unset. It runs only after validation, so a rejected list leaves the node
  // test alone, but a later failure does not take the invalidation back.
  if (services.invalidate_node_test_run) services.invalidate_node_test_run();
  const UserRulesDocument next = CO_TRY(next_user_rules_revision(stored, std::move(validation.normalized_rules),
                                                                 expected_revision,
                                                                 Timestamp::from_sys_time(services.store.clock().now())));
  const profiles::EffectiveConfig candidate = CO_TRY(build_effective_config_with_rules(services, context, next.rules));
  // Read before anything is written: this text serves to restore the file and may also be the
  // fallback for the core.
  const std::optional<std::string> previous_active = CO_TRY(services.store.read_active_config(data_dir));

  auto testing = run_config_test_task(services, candidate.text, nullptr);
  const Result<void> tested = co_await std::move(testing);
  if (!tested) co_return fail(tested.error());

  // Built before the first change, so a failure here cannot report an error for a save that has
  // already taken effect.
  UserRulesView view = CO_TRY(build_user_rules_view(services, next, context));
  std::optional<core::ControllerClient> client;
  // Only a running core is rolled back, so only then is the configuration it runs needed: built from
  // the stored rules, or where those no longer build (a target the context lacks), the text it runs.
  std::string previous;
  // From here on an engaged `client` also stands for "the core must be loaded, and restored on
  // failure".
  if (context.has_active_profile && context.core_running) {
    client = CO_TRY(core::controller_client_for_settings(services.runtime, context.settings));
    auto built = build_effective_config_with_rules(services, context, stored.rules);
    if (built) {
      previous = std::move(built->text);
    } else if (previous_active) {
      previous = *previous_active;
    } else {
      // With no text to go back to, the save stops before the core is touched.
      co_return fail(std::move(built).error());
    }
  }
  CO_TRY(recheck_user_rules_context(services, data_dir, context.fingerprint, expected_revision));
  // Captures locals by reference, which holds because it is called directly within this coroutine
  // and never kept.
  const auto persist = [&] {
    return persist_user_rules(services, data_dir, next, context.has_active_profile, candidate.text, stored,
                              previous_active);
  };
  if (!client) {
    CO_TRY(persist());
    co_return view;
  }

  auto loading = load_config_into_core(*client, candidate.text);
  Result<void> step = co_await std::move(loading);
  // Loading suspended the coroutine, so the context is compared again. The first failed step skips
  // the rest and its error is carried to the restore.
  if (step) step = recheck_user_rules_context(services, data_dir, context.fingerprint, expected_revision);
  if (step) step = persist();
  if (step) co_return view;
  // Reached also when the load itself failed. The files need nothing here: they were either not
  // yet written or already handled by `persist_user_rules`.
  auto restoring = restore_core_config(*client, std::move(previous), std::move(step).error());
  AppError failure = co_await std::move(restoring);
  co_return fail(std::move(failure));
}

}  // namespace brimvale::routing
