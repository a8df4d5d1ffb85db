#pragma once
// The settings document `settings.json` (AppSettings), the manual outbound choice inside it, and the
// page's view of the settings (PublicAppSettings).
//
// In memory the settings also carry the user-rule list and the domain-routing document, which are
// never written to `settings.json`: the settings store attaches them from their own documents.
//
// Every member is a value, so a copy of AppSettings is a whole, independent copy (the deep clone a
// change prepared on a copy needs): no separate clone function is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/domain_routing.h"
#include "records/enums.h"
#include "records/user_rules.h"
#include "util/app_error.h"
#include "util/json_read.h"
#include "util/result.h"
#include "util/uuid.h"

namespace brimvale {

// Whether the active profile's traffic follows the user's own node choice or the AI routing.
enum class ProxyMode : std::uint8_t { Manual, Ai };

// The node the user picked by hand. A stored choice is complete or absent, never partial.
struct ManualOutbound {
  Uuid profile_id;
  std::string node_name;
  std::string identity;

  bool operator==(const ManualOutbound&) const = default;
};

// The locale an older document without `locale` is read with (a first start has "system"). It is no
// language id; resolving it gives Simplified Chinese.
inline constexpr std::string_view kAbsentSettingsLocale = "zh-CN";

[[nodiscard]] std::string default_settings_locale();

struct AppSettings {
  std::optional<ManualOutbound> manual_outbound;
  ProxyMode proxy_mode = ProxyMode::Ai;
  Uuid proxy_mode_revision;
  std::uint32_t schema_version = 0;
  std::string locale{kAbsentSettingsLocale};
  bool language_selection_pending = false;
  std::string theme;
  bool launch_at_login = false;
  bool silent_startup = true;
  bool restore_last_session = true;
  bool show_global_traffic = true;
  NetworkMode network_mode = NetworkMode::Manual;
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  std::string controller_secret;
  std::string update_channel;
  bool auto_check_updates = true;
  UpdateSource update_source = UpdateSource::Hk;
  bool auto_download_updates = false;
  std::uint16_t diagnostics_retention_days = 0;
  std::uint16_t app_log_retention_days = 3;

  // Attached, never written with the settings: the current rules of `user-rules.json` (without its
  // history) and the document of `local-routing/domains.json`.
  std::vector<UserRule> user_rules;
  domain_route::Document domain_route = default_domain_route_document();
  // Why one of the two could not be loaded; the member above then holds its empty form, which no
  // configuration may be built from (require_attached_documents).
  std::optional<AppError> user_rules_unreadable;
  std::optional<AppError> domain_route_unreadable;

  bool operator==(const AppSettings&) const = default;
};

// Success when both attached documents loaded, else the failure of the first that did not: nothing
// that runs the core is built without the user's rules or route.
[[nodiscard]] Result<void> require_attached_documents(const AppSettings& settings);

// The settings as the page sees and submits them: no secret, no outbound choice, no proxy mode.
struct PublicAppSettings {
  std::uint32_t schema_version = 0;
  std::string locale;
  std::string theme;
  bool launch_at_login = false;
  bool silent_startup = true;
  bool restore_last_session = true;
  bool show_global_traffic = true;
  NetworkMode network_mode = NetworkMode::Manual;
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  std::string update_channel;
  bool auto_check_updates = true;
  UpdateSource update_source = UpdateSource::Hk;
  bool auto_download_updates = false;
  std::uint16_t diagnostics_retention_days = 0;
  std::uint16_t app_log_retention_days = 3;

  bool operator==(const PublicAppSettings&) const = default;
};

// The 16 values the view shares with the settings.
[[nodiscard]] PublicAppSettings public_settings_from_app_settings(const AppSettings& settings);

// The settings a submitted view asks for: the view's 16 values (its `schemaVersion` as sent), and
// from `stored` everything the page never sees or edits: the secret, the outbound choice, the proxy
// mode with its revision, the pending language question and both attached members.
[[nodiscard]] AppSettings apply_public_settings(const PublicAppSettings& view, const AppSettings& stored);

// `profileId`, `nodeName`, `identity`.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ManualOutbound& outbound);
// The 21 keys of `settings.json` in their order; render with to_pretty_json.
[[nodiscard]] nlohmann::ordered_json to_json_value(const AppSettings& settings);
// The 16 keys of the view in their order; render with to_compact_json.
[[nodiscard]] nlohmann::ordered_json to_json_value(const PublicAppSettings& settings);

// The text of `settings.json` (any offset of failure is placed in the message).
[[nodiscard]] Result<AppSettings> deserialize_app_settings(std::string_view text);
// The `settings` argument of `update_settings`.
[[nodiscard]] Result<PublicAppSettings> deserialize_public_app_settings(const json::Value& settings);

}  // namespace brimvale

namespace brimvale::json {

template <>
struct Words<ProxyMode> {
  static constexpr Word<ProxyMode> words[] = {
      {"manual", ProxyMode::Manual},
      {"ai", ProxyMode::Ai},
  };
};

template <>
struct Record<ManualOutbound> {
  static constexpr std::string_view name = "ManualOutbound";
  static constexpr FieldSpec fields[] = {
      required<&ManualOutbound::profile_id>("profileId"),
      required<&ManualOutbound::node_name>("nodeName"),
      required<&ManualOutbound::identity>("identity"),
  };
};

template <>
struct Record<AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr FieldSpec fields[] = {
      with_default<&AppSettings::manual_outbound>("manualOutbound"),
      with_default<&AppSettings::proxy_mode, ProxyMode::Ai>("proxyMode"),
      with_default<&AppSettings::proxy_mode_revision>("proxyModeRevision"),
      required<&AppSettings::schema_version>("schemaVersion"),
      with_default<&AppSettings::locale, &default_settings_locale>("locale"),
      with_default<&AppSettings::language_selection_pending, false>("languageSelectionPending"),
      required<&AppSettings::theme>("theme"),
      required<&AppSettings::launch_at_login>("launchAtLogin"),
      with_default<&AppSettings::silent_startup, true>("silentStartup"),
      with_default<&AppSettings::restore_last_session, true>("restoreLastSession"),
      with_default<&AppSettings::show_global_traffic, true>("showGlobalTraffic"),
      required<&AppSettings::network_mode>("networkMode"),
      required<&AppSettings::mixed_port>("mixedPort"),
      required<&AppSettings::controller_port>("controllerPort"),
      required<&AppSettings::controller_secret>("controllerSecret"),
      required<&AppSettings::update_channel>("updateChannel"),
      with_default<&AppSettings::auto_check_updates, true>("autoCheckUpdates"),
      with_default<&AppSettings::update_source, UpdateSource::Hk>("updateSource"),
      with_default<&AppSettings::auto_download_updates, false>("autoDownloadUpdates"),
      required<&AppSettings::diagnostics_retention_days>("diagnosticsRetentionDays"),
      with_default<&AppSettings::app_log_retention_days, std::uint16_t{3}>("appLogRetentionDays"),
  };
};

// Every key is required: a view without one would store that key's default over the user's choice.
// The stored document keeps its defaults for keys an older file lacks (Record<AppSettings>), so
// `get_settings` always answers all sixteen.
template <>
struct Record<PublicAppSettings> {
  static constexpr std::string_view name = "PublicAppSettings";
  static constexpr FieldSpec fields[] = {
      required<&PublicAppSettings::schema_version>("schemaVersion"),
      required<&PublicAppSettings::locale>("locale"),
      required<&PublicAppSettings::theme>("theme"),
      required<&PublicAppSettings::launch_at_login>("launchAtLogin"),
      required<&PublicAppSettings::silent_startup>("silentStartup"),
      required<&PublicAppSettings::restore_last_session>("restoreLastSession"),
      required<&PublicAppSettings::show_global_traffic>("showGlobalTraffic"),
      required<&PublicAppSettings::network_mode>("networkMode"),
      required<&PublicAppSettings::mixed_port>("mixedPort"),
      required<&PublicAppSettings::controller_port>("controllerPort"),
      required<&PublicAppSettings::update_channel>("updateChannel"),
      required<&PublicAppSettings::auto_check_updates>("autoCheckUpdates"),
      required<&PublicAppSettings::update_source>("updateSource"),
      required<&PublicAppSettings::auto_download_updates>("autoDownloadUpdates"),
      required<&PublicAppSettings::diagnostics_retention_days>("diagnosticsRetentionDays"),
      required<&PublicAppSettings::app_log_retention_days>("appLogRetentionDays"),
  };
};

}  // namespace brimvale::json
