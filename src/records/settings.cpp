/*
 * Moves settings between three forms: the stored document, the in-memory AppSettings and the
 * page's PublicAppSettings. Reading goes through the field tables in the header, writing through
 * the functions here, so a new key has to be added to both. The page's edits come back through
 * apply_public_settings, which lays them over the stored settings. The two writers share helpers
 * so that their common keys stay in the same order.
 */
#include "records/settings.h"

#include <nlohmann/json.hpp>

#include "util/json_write.h"

namespace brimvale {

std::string default_settings_locale() { return std::string(kAbsentSettingsLocale); }

// Checks just the two recorded failures. Freshly parsed settings carry neither, so they pass here
// even before the documents are attached; call this after attaching. When both failed, the
// user-rules error is the one reported.
Result<void> require_attached_documents(const AppSettings& settings) {
  if (settings.user_rules_unreadable) return fail(*settings.user_rules_unreadable);
  if (settings.domain_route_unreadable) return fail(*settings.domain_route_unreadable);
  return {};
}

AppSettings apply_public_settings(const PublicAppSettings& view, const AppSettings& stored) {
  // Starting from the stored copy is what preserves the secret, the outbound choice and the
  // attached documents. A field added to the view must also be assigned below, or the page's
  // change to it is silently dropped.
  AppSettings merged = stored;
  merged.schema_version = view.schema_version;
  merged.locale = view.locale;
  merged.theme = view.theme;
  merged.launch_at_login = view.launch_at_login;
  merged.silent_startup = view.silent_startup;
  merged.restore_last_session = view.restore_last_session;
  merged.show_global_traffic = view.show_global_traffic;
  merged.network_mode = view.network_mode;
  merged.mixed_port = view.mixed_port;
  merged.controller_port = view.controller_port;
  merged.update_channel = view.update_channel;
  merged.auto_check_updates = view.auto_check_updates;
  merged.update_source = view.update_source;
  merged.auto_download_updates = view.auto_download_updates;
  merged.diagnostics_retention_days = view.diagnostics_retention_days;
  merged.app_log_retention_days = view.app_log_retention_days;
  return merged;
}

PublicAppSettings public_settings_from_app_settings(const AppSettings& s) {
  // Designated initializers must follow the declaration order of PublicAppSettings. A field left
  // out here would compile and show its default instead of the stored value.
  return PublicAppSettings{
      .schema_version = s.schema_version,
      .locale = s.locale,
      .theme = s.theme,
      .launch_at_login = s.launch_at_login,
      .silent_startup = s.silent_startup,
      .restore_last_session = s.restore_last_session,
      .show_global_traffic = s.show_global_traffic,
      .network_mode = s.network_mode,
      .mixed_port = s.mixed_port,
      .controller_port = s.controller_port,
      .update_channel = s.update_channel,
      .auto_check_updates = s.auto_check_updates,
      .update_source = s.update_source,
      .auto_download_updates = s.auto_download_updates,
      .diagnostics_retention_days = s.diagnostics_retention_days,
      .app_log_retention_days = s.app_log_retention_days,
  };
}

nlohmann::ordered_json to_json_value(const ManualOutbound& outbound) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profileId"] = outbound.profile_id.to_string();
  out["nodeName"] = outbound.node_name;
  out["identity"] = outbound.identity;
  return out;
}

namespace {

// The keys the document and the view share, in the order both write them, after `schemaVersion`;
// the document puts its own keys between them.
void write_display_keys(nlohmann::ordered_json& out, const auto& s) {
  // The parameter is generic because the two settings types are unrelated; it works as long as
  // both use the same member names.
  out["theme"] = s.theme;
  out["launchAtLogin"] = s.launch_at_login;
  out["silentStartup"] = s.silent_startup;
  out["restoreLastSession"] = s.restore_last_session;
  out["showGlobalTraffic"] = s.show_global_traffic;
  out["networkMode"] = json::word_of(s.network_mode);
  out["mixedPort"] = s.mixed_port;
  out["controllerPort"] = s.controller_port;
}

// Both writers call this last, so a key added at its end becomes the last key of the document and
// of the view.
void write_update_keys(nlohmann::ordered_json& out, const auto& s) {
  out["updateChannel"] = s.update_channel;
  out["autoCheckUpdates"] = s.auto_check_updates;
  out["updateSource"] = json::word_of(s.update_source);
  out["autoDownloadUpdates"] = s.auto_download_updates;
  out["diagnosticsRetentionDays"] = s.diagnostics_retention_days;
  out["appLogRetentionDays"] = s.app_log_retention_days;
}

}  // namespace

nlohmann::ordered_json to_json_value(const AppSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The null is wrapped so that both arms of the conditional have the same type.
  out["manualOutbound"] = s.manual_outbound ? to_json_value(*s.manual_outbound) : nlohmann::ordered_json(nullptr);
  out["proxyMode"] = json::word_of(s.proxy_mode);
  out["proxyModeRevision"] = s.proxy_mode_revision.to_string();
  out["schemaVersion"] = s.schema_version;
  out["locale"] = s.locale;
  out["languageSelectionPending"] = s.language_selection_pending;
  write_display_keys(out, s);
  // The secret is written by this overload and not by the one for PublicAppSettings, so output
  // meant for the page has to be converted to the view first.
  out["controllerSecret"] = s.controller_secret;
  write_update_keys(out, s);
  return out;
}

nlohmann::ordered_json to_json_value(const PublicAppSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = s.schema_version;
  out["locale"] = s.locale;
  write_display_keys(out, s);
  write_update_keys(out, s);
  return out;
}

// Keys with a default may be missing: a text without `appLogRetentionDays` reads as 3, while one
// without `theme` fails. The attached members are not in the field table and keep their initial
// values until the store fills them.
Result<AppSettings> deserialize_app_settings(std::string_view text) { return json::read_document<AppSettings>(text); }

Result<PublicAppSettings> deserialize_public_app_settings(const json::Value& settings) {
  return json::read_value<PublicAppSettings>(settings);
}

}  // namespace brimvale
