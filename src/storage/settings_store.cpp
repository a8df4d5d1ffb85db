#include "storage/settings_store.h"

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/stored_document.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "storage/domain_route_store.h"
#include "i18n/i18n.h"
#include "text/hidden_secrets.h"
#include "util/random.h"

namespace brimvale::storage {
namespace {

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / kSettingsFile; }
std::filesystem::path state_path(const std::filesystem::path& data_dir) { return data_dir / kStateFile; }

// The installer leaves the language the user picked during setup. Only its exact content counts: an
// unreadable file, a trailing line break or any other word leaves the choice to the page.
std::optional<std::string> installer_language(platform::FileSystem& fs, const std::filesystem::path& data_dir) {
  auto bytes = read_document(fs, data_dir / kInstallLanguageFile);
  if (!bytes || !*bytes || !i18n::is_supported_locale_preference(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

Result<AppSettings> first_start_settings(platform::FileSystem& fs, const std::filesystem::path& data_dir) {
  AppSettings settings = default_app_settings();
  if (auto language = installer_language(fs, data_dir)) {
    settings.locale = std::move(*language);
    settings.language_selection_pending = false;
  } else {
    settings.language_selection_pending = true;
  }
  TRY(store_app_settings(fs, data_dir, settings));
  // The language has been taken into the settings; a file that cannot be removed changes nothing,
  // since the installer's file is only read while settings.json is missing.
  (void)fs.remove_file(data_dir / kInstallLanguageFile);
  return settings;
}

// The members the settings carry from their own documents, read fresh on every load. A document that
// does not load is kept as its failure: one hand edit must not lock the user out of the application.
Result<AppSettings> with_attached_documents(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                            AppSettings settings, const UserRulesNormalizer& normalize_rules) {
  if (auto rules = load_user_rules_document(fs, data_dir, normalize_rules)) {
    settings.user_rules = std::move(rules->rules);
  } else {
    settings.user_rules_unreadable = std::move(rules).error();
  }
  if (auto route = load_domain_route_document(fs, data_dir)) {
    settings.domain_route = std::move(*route);
  } else {
    settings.domain_route_unreadable = std::move(route).error();
  }
  return settings;
}

template <typename T>
Result<void> store_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                            const std::filesystem::path& path, const T& value) {
  auto text = TRY(render_stored_document(to_json_value(value)));
  return write_document_atomically(fs, data_dir, path, text);
}

}  // namespace

AppSettings default_app_settings() {
  AppSettings settings;
  settings.manual_outbound = std::nullopt;
  settings.proxy_mode = ProxyMode::Manual;
  settings.proxy_mode_revision = Uuid{};
  settings.schema_version = kSettingsSchemaVersion;
  settings.locale = "system";
  settings.language_selection_pending = false;
  settings.theme = "system";
  settings.launch_at_login = false;
  settings.silent_startup = true;
  settings.restore_last_session = true;
  settings.show_global_traffic = true;
  settings.network_mode = NetworkMode::Manual;
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  settings.controller_secret = random_alphanumeric(kControllerSecretLength);
  settings.update_channel = "stable";
  settings.auto_check_updates = true;
  settings.update_source = UpdateSource::Hk;
  settings.auto_download_updates = false;
  settings.diagnostics_retention_days = 7;
  settings.app_log_retention_days = 3;
  settings.user_rules = {};
  settings.domain_route = default_domain_route_document();
  return settings;
}

Result<AppSettings> load_app_settings(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                      const UserRulesNormalizer& normalize_rules) {
  auto stored = TRY(read_stored_record<AppSettings>(fs, settings_path(data_dir)));
  if (!stored) {
    // Two first loads at once would each store defaults with a secret of their own, and one caller
    // would go on with a secret the file no longer holds: the first start is made once, and a load
    // that waited reads what the other stored.
    static std::mutex first_start;
    const std::lock_guard hold(first_start);
    stored = TRY(read_stored_record<AppSettings>(fs, settings_path(data_dir)));
    if (!stored) return with_attached_documents(fs, data_dir, TRY(first_start_settings(fs, data_dir)), normalize_rules);
  }
  AppSettings settings = std::move(*stored);
  if (settings.schema_version < kSettingsSchemaVersion) {
    settings.schema_version = kSettingsSchemaVersion;
    TRY(store_app_settings(fs, data_dir, settings));
  }
  set_current_controller_secret(settings.controller_secret);
  return with_attached_documents(fs, data_dir, std::move(settings), normalize_rules);
}

Result<void> store_app_settings(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                const AppSettings& settings) {
  TRY(store_document(fs, data_dir, settings_path(data_dir), settings));
  // The secret the file now holds is the one a core could read from it.
  set_current_controller_secret(settings.controller_secret);
  return {};
}

Result<AppSettings> store_locale_preference(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                            std::string_view preference, const UserRulesNormalizer& normalize_rules) {
  AppSettings settings = TRY(load_app_settings(fs, data_dir, normalize_rules));
  if (settings.locale == preference && !settings.language_selection_pending) return settings;
  settings.locale = std::string(preference);
  settings.language_selection_pending = false;
  TRY(store_app_settings(fs, data_dir, settings));
  return settings;
}

Result<PersistentAppState> load_persistent_state(platform::FileSystem& fs, const std::filesystem::path& data_dir) {
  auto stored = TRY(read_stored_record<PersistentAppState>(fs, state_path(data_dir)));
  if (stored) return std::move(*stored);
  PersistentAppState state;
  state.schema_version = kSettingsSchemaVersion;
  state.system_proxy_snapshot_present = false;
  state.clean_shutdown = true;
  state.desired_running = false;
  return state;
}

Result<void> store_persistent_state(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                    const PersistentAppState& state) {
  return store_document(fs, data_dir, state_path(data_dir), state);
}

}  // namespace brimvale::storage
