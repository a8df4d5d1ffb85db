/*
 * Compares settings the caller has loaded with the revision token and mode an operation needs, and
 * answers a mismatch with a conflict. The status query loads its own data and changes nothing.
 */
#include "nodes/manual_outbound.h"

#include <string>

#include "config/user_rule_grammar.h"
#include "storage/settings_store.h"

namespace brimvale::nodes {
namespace {

Unexpected conflict(std::string_view text) { return fail(AppError::conflict(std::string(text))); }

}  // namespace

Result<void> ensure_proxy_mode_revision(const AppSettings& settings, const Uuid& mode_revision) {
  if (settings.proxy_mode_revision != mode_revision) return conflict(kModeRevisionChangedText);
  return {};
}

Result<void> ensure_ai_proxy_mode(const AppSettings& settings) {
  // Comes first because a mode switch would not lift the refusal while the legacy record stays.
  TRY(legacy_fixed_outbound_notice(settings));
  if (settings.proxy_mode != ProxyMode::Ai) return conflict(kManualModeInForceText);
  return {};
}

Result<void> ensure_manual_proxy_mode(const AppSettings& settings) {
  TRY(legacy_fixed_outbound_notice(settings));
  // Tests for Ai, so any other mode passes.
  if (settings.proxy_mode == ProxyMode::Ai) return conflict(kAiModeInForceText);
  return {};
}

Result<ManualOutboundStatus> manual_outbound_status(platform::FileSystem& fs, const std::filesystem::path& data_dir) {
  const AppSettings settings = TRY(storage::load_app_settings(fs, data_dir, &routing::normalize_user_rules));
  const PersistentAppState state = TRY(storage::load_persistent_state(fs, data_dir));
  // Unlike the guards, this does not refuse on a legacy record but reports it as a flag.
  return ManualOutboundStatus{
      .mode = settings.proxy_mode,
      .revision = settings.proxy_mode_revision,
      .active_profile_id = state.active_profile_id,
      .legacy_selection = settings.manual_outbound.has_value(),
  };
}

}  // namespace brimvale::nodes
