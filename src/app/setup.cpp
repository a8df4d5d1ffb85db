#include "app/setup.h"

#include <fmt/format.h>

#include <vector>

#include "ai/benchmark_core.h"
#include "ai/local_routing.h"
#include "app/app_update_services.h"
#include "app/session_resume_pass.h"
#include "app/subscription_services.h"
#include "app/theme.h"
#include "platform/installer_launch.h"
#include "platform/mounted_disks.h"
#include "platform/platform_words.h"
#include "proxy/unreadable_lease.h"
#include "records/command_error.h"
#include "storage/app_log.h"
#include "storage/data_folder.h"
#include "storage/data_tree_walk.h"
#include "i18n/i18n.h"
#include "storage/login_item.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "util/app_identity.h"
#include "util/clock.h"
#include "util/task_runtime.h"

namespace brimvale::app {

std::string setup_failure_text(const AppError& error) {
  AppError shown = error;
  const std::string named = shown.document + ": ";
  if (!shown.document.empty() && !shown.text.starts_with(named)) shown.text = named + shown.text;
  return error_display_text(shown);
}

std::string setup_failure_line(const AppError& error) {
  return fmt::format("{}{}\n", kSetupFailurePrefix, setup_failure_text(error));
}

std::string stale_files_removed_line(std::size_t count) {
  return fmt::format(fmt::runtime(kStaleFilesRemovedPattern), count);
}

namespace {

void log_stale_file_sweep(const storage::StaleFileSweep& swept) {
  if (swept.removed > 0) {
    storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::App,
                            stale_files_removed_line(swept.removed));
  }
  for (const std::string& document : swept.restored) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App,
                            fmt::format(fmt::runtime(kDocumentRestoredPattern), document));
  }
  for (const storage::SetAsideBackup& entry : swept.set_aside) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App,
                            fmt::format(fmt::runtime(kBackupNameSetAsidePattern), entry.entry, entry.kept));
  }
  if (swept.failed > 0) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App,
                            fmt::format(fmt::runtime(kStaleFilesLeftPattern), swept.failed));
  }
}

// Once a start, since the application now runs with them: the documents the settings could not attach.
void log_unreadable_attached_documents(const AppSettings& settings) {
  const auto warn = [](std::string path, const std::optional<AppError>& error) {
    if (!error) return;
    // The line names the document itself; the failure's text follows without that name.
    std::string_view own = error->text;
    if (own.starts_with(path + ": ")) own.remove_prefix(path.size() + 2);
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::App,
                            fmt::format(fmt::runtime(kUnreadableAttachedDocumentPattern), path, own));
  };
  warn(std::string(storage::kUserRulesFile), settings.user_rules_unreadable);
  warn(fmt::format("{}/{}", storage::kLocalRoutingFolder, storage::kDomainRouteFile), settings.domain_route_unreadable);
}

}  // namespace

std::string startup_log_line() {
  return fmt::format("{} {} 已启动（{} / {}）", kProductName, kAppVersion, platform::kTargetOs, platform::kTargetArch);
}

Result<void> setup_app(Application& app) {
  const ApplicationPlatform& host = app.platform();
  const std::filesystem::path data_dir = TRY(app.data_folder());
  // Before anything of this run writes: the temporary files found now were left by a killed write.
  const storage::StaleFileSweep swept = storage::remove_stale_temporary_files(host.fs, data_dir);
  TRY(app.profile_deletions().recover_pending_profile_deletion(data_dir));
  // A benchmark core's folder outlives only a killed application; it holds a secret and credentials.
  ai::remove_leftover_benchmark_folders(data_dir);
  // An installer folder holds a whole package; one whose launch was cut off would stay for good.
  (void)platform::remove_abandoned_installer_folders(platform::temporary_folder());

  const AppSettings settings = TRY(app.load_settings(data_dir));

  i18n::LocaleState locale = i18n::resolve_locale(settings.locale, host.languages);
  locale.selection_pending = settings.language_selection_pending;
  (void)i18n::set_locale_state(std::move(locale));

  storage::init_app_log(data_dir / storage::kAppLogFile, settings.app_log_retention_days);
  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::App, startup_log_line());
  log_stale_file_sweep(swept);
  log_unreadable_attached_documents(settings);

  // The session's end is watched from the process's start (SIGTERM); what needs the window is that it exists.
  if (!app.shell().has_window(kMainWindowLabel)) return fail(AppError::platform(std::string(kMainWindowMissingText)));

  if (!storage::migrate_legacy_login_item(host.registry, host.executable, settings.launch_at_login)) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::Settings, kLoginItemMigrationFailedText);
  }

  // A stored word that is not a theme leaves the windows with the system's choice, without a word.
  const auto theme = parse_app_theme(settings.theme);
  app.shell().set_theme(theme.value_or(Theme::System));

  // A session that did not end cleanly may have left the system proxy taken over; its record gives
  // the user's settings back. Whether that worked is not looked at here: a failure keeps the record.
  // The state as the previous session left it also decides the resumption below.
  const PersistentAppState previous = TRY(storage::load_persistent_state(host.fs, data_dir));
  // A record that cannot be read is settled whatever the last session's end: the settings it leaves
  // pointing at the application's port lead nowhere before a core runs. What happens is logged.
  (void)proxy::settle_unreadable_lease(app.system_proxy_host(), system_clock());
  if (!previous.clean_shutdown) (void)restore_system_proxy(app.hooks());

  // From here on an abrupt end leaves `state.json` saying the session did not end cleanly.
  TRY(storage::update_persistent_state(host.fs, data_dir,
                                       [](PersistentAppState& state) { state.clean_shutdown = false; }));

  TRY(app.build_tray());

  std::vector<std::string_view> arguments(app.arguments().begin(), app.arguments().end());
  if (storage::should_show_window_at_launch(settings.silent_startup, arguments)) {
    app.shell().show_window(kMainWindowLabel);
  }

  app.traffic_monitor().start(settings.show_global_traffic);
  // A Codex attachment left by an earlier version goes back before anything runs; what fails stays
  // in its lease for the page's restore.
  (void)ai::start_local_routing(app.local_route_host());
  ai::spawn_stability_loop(app.stability(), app.stability_services());
  start_session_resume(app, settings, previous);
  start_subscription_quota_task(app);
  spawn_app_update_task(app);
  app.runtime().spawn(prune_app_log_task(app));
  return {};
}

asio::awaitable<void> prune_app_log_task(Application& app, std::chrono::steady_clock::duration interval) {
  while (true) {
    const bool waited = co_await sleep_for(interval);
    if (!waited || app.session_resume().exiting()) co_return;
    storage::prune_app_log();
  }
}

}  // namespace brimvale::app
