/*
 * Collects stored documents and the core's run identity into one context value. The documents are
 * read first and the core is checked last, so a failed read is returned before the core's state is
 * considered.
 */
#include "app/connection_context.h"

#include "app/application.h"
#include "config/user_rule_grammar.h"
#include "records/profile.h"
#include "storage/settings_store.h"
#include "storage/user_rules_store.h"
#include "util/sha256.h"

namespace brimvale::app {

Result<core::ConnectionContext> current_connection_context(Application& app) {
  platform::FileSystem& fs = app.platform().fs;
  const auto data_dir = TRY(app.data_folder());
  const PersistentAppState state = TRY(storage::load_persistent_state(fs, data_dir));
  const AppSettings settings = TRY(app.load_settings(data_dir));

  core::ConnectionContext context;
  if (state.active_profile_id) {
    const ProfileRecord record = TRY(app.profile_store().load_profile_record(data_dir, *state.active_profile_id));
    context.profile_digest = subscription_edit_revision(record);
  } else {
    // Without an active profile the digest is that of the text "null", so the field is filled in
    // both cases.
    context.profile_digest = sha256_hex("null");
  }
  const UserRulesDocument rules = TRY(storage::load_user_rules_document(fs, data_dir, &routing::normalize_user_rules));

  // The process state is refreshed before the identity is asked for, so a core that has exited is
  // not taken for a running one. A running core without an identity gives the same error as no
  // core.
  const bool running = TRY(core::refresh_core_process_state(app.core_runtime()));
  const auto identity = running ? core::core_run_identity(app.core_runtime()) : std::nullopt;
  if (!identity) return fail(AppError::runtime(std::string(core::kCoreNotRunningText)));

  context.core = *identity;
  context.user_rules_revision = rules.revision;
  context.mixed_port = settings.mixed_port;
  context.controller_port = settings.controller_port;
  context.network_mode = settings.network_mode;
  context.active_profile_id = state.active_profile_id;
  context.active_revision_id = state.active_revision_id;
  return context;
}

}  // namespace brimvale::app
