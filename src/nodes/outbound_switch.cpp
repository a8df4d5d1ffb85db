/*
 * Changes the stored outbound mode and carries the change into the active configuration. The new
 * settings are first prepared in memory; with an active profile, a candidate is built from them
 * and handed to the staged change together with a commit callback, which is where settings and
 * revision selection get written. Without an active profile the settings are simply stored. The
 * neighbours are told last, after either path has succeeded.
 */
#include "nodes/outbound_switch.h"

#include <string>
#include <utility>

#include "config/effective.h"
#include "nodes/manual_outbound.h"
#include "profiles/profile_service.h"
#include "storage/settings_store.h"

namespace brimvale::nodes {
namespace {

// The active revision under `next`: its source built with the profile's routing mode and the
// revision's own policy.
Result<std::string> build_candidate(const routing::StagedChangeServices& services, const std::filesystem::path& data_dir,
                                    const AppSettings& next, const Uuid& profile_id, const Uuid& revision_id) {
  // Nothing is written here, so a failure at any of these steps leaves the stored documents as
  // they were.
  const ProfileRecord profile = TRY(services.store.load_profile_record(data_dir, profile_id));
  const std::string source =
      TRY(services.store.read_revision_file(data_dir, profile_id, revision_id, storage::RevisionFile::Source));
  const ConfigRevision revision = TRY(services.store.load_config_revision(data_dir, profile_id, revision_id));
  profiles::EffectiveConfig built = TRY(profiles::build_effective_config(source, next, profile.routing_mode,
                                                                          &revision.openai_policy, services.node_rules,
                                                                          profiles::user_core_home(data_dir)));
  // A member of a local is not moved implicitly on return; without the move the whole text would
  // be copied.
  return std::move(built.text);
}

}  // namespace

Result<void> save_settings_and_select_revision(const routing::StagedChangeServices& services,
                                               const std::filesystem::path& data_dir, const AppSettings& previous,
                                               const AppSettings& next, const Uuid& profile_id, const Uuid& revision_id,
                                               std::string_view effective) {
  TRY(storage::store_app_settings(services.fs, data_dir, next));
  auto selected = profiles::select_profile_revision(services.store, data_dir, profile_id, revision_id, effective);
  if (selected) return {};
  // If this store fails, TRY leaves with its error, so the selection's error is reported only once
  // `previous` is back in place.
  TRY(storage::store_app_settings(services.fs, data_dir, previous));
  return fail(std::move(selected).error());
}

asio::awaitable<Result<ManualOutboundStatus>> switch_outbound_mode(OutboundSwitchServices services, ProxyMode mode,
                                                                   Uuid expected_revision) {
  const routing::StagedChangeServices& staged = services.staged;
  const std::filesystem::path data_dir = CO_TRY(staged.data_folder());
  const AppSettings loaded = CO_TRY(staged.load_settings(data_dir));
  // Comes before the shortcut below, so a stale token is refused even when the requested mode is
  // already stored.
  CO_TRY(ensure_proxy_mode_revision(loaded, expected_revision));
  // With a legacy fixed outbound still set, the same mode goes through the full switch, which is
  // what removes it.
  if (mode == loaded.proxy_mode && !loaded.manual_outbound) co_return manual_outbound_status(staged.fs, data_dir);

  if (staged.invalidate_node_test_run) staged.invalidate_node_test_run();
  AppSettings next = loaded;
  next.proxy_mode = mode;
  // A fresh token makes checks that captured the old one fail, such as
  // is_openai_manual_pick_current.
  next.proxy_mode_revision = Uuid::generate_v4();
  next.manual_outbound.reset();

  const PersistentAppState state = CO_TRY(storage::load_persistent_state(staged.fs, data_dir));
  // Both ids or neither: a profile without a revision gives true != false and ends in a conflict.
  // The branch below tests only the profile id and relies on this when it dereferences both.
  if (state.active_profile_id.has_value() != state.active_revision_id.has_value()) {
    co_return fail(AppError::conflict(std::string(kActiveStateHalfStoredText)));
  }
  if (!state.active_profile_id) {
    CO_TRY(storage::store_app_settings(staged.fs, data_dir, next));
  } else {
    const Uuid profile_id = *state.active_profile_id;
    const Uuid revision_id = *state.active_revision_id;
    std::string candidate = CO_TRY(build_candidate(staged, data_dir, next, profile_id, revision_id));
    routing::StagedChange change;
    change.candidate = candidate;
    // The callback refers to locals of this coroutine, whose frame stays alive while it waits for
    // the staged change; it must not be called after that.
    change.commit = [&staged, &data_dir, &loaded, &next, &profile_id, &revision_id, &candidate] {
      return save_settings_and_select_revision(staged, data_dir, loaded, next, profile_id, revision_id, candidate);
    };
    auto applying = routing::apply_staged_config_change(staged, data_dir, std::move(change));
    Result<void> applied = co_await std::move(applying);
    if (!applied) co_return fail(std::move(applied).error());
  }
  if (services.cancel_policy_generation) services.cancel_policy_generation();
  if (services.sync_stability) services.sync_stability();
  co_return manual_outbound_status(staged.fs, data_dir);
}

}  // namespace brimvale::nodes
