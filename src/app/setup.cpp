#include "app/setup.h"

#include <fmt/format.h>

#include <vector>

#include "app/session_resume_pass.h"
#include "app/theme.h"
#include "platform/platform_words.h"
#include "records/command_error.h"
#include "storage/app_log.h"
#include "storage/data_folder.h"
#include "i18n/i18n.h"
#include "storage/login_item.h"
#include "storage/settings_store.h"
#include "storage/state_update.h"
#include "util/app_identity.h"
#include "util/task_runtime.h"

namespace brimvale::app {

std::string setup_failure_line(const AppError& error) {
  AppError shown = error;
  if (!shown.document.empty()) shown.text = fmt::format("{}: {}", shown.document, shown.text);
  return fmt::format("{}{}\n", kSetupFailurePrefix, error_display_text(shown));
}

std::string startup_log_line() {
  return fmt::format("{} {} 已启动（{} / {}）", kProductName, kAppVersion, platform::kTargetOs, platform::kTargetArch);
}

Result<void> setup_app(Application& app) {
  const ApplicationPlatform& host = app.platform();
  const std::filesystem::path data_dir = TRY(app.data_folder());
  TRY(app.profile_deletions().recover_pending_profile_deletion(data_dir));

  const AppSettings settings = TRY(app.load_settings(data_dir));

  i18n::LocaleState locale = i18n::resolve_locale(settings.locale, host.languages);
  locale.selection_pending = settings.language_selection_pending;
  (void)i18n::set_locale_state(std::move(locale));

  storage::init_app_log(data_dir / storage::kAppLogFile, settings.app_log_retention_days);
  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::App, startup_log_line());

  // The session's end is watched from the process's start (SIGTERM); what needs the window is that it exists.
  if (!app.shell().has_window(kMainWindowLabel)) return fail(AppError::platform(std::string(kMainWindowMissingText)));

  if (!storage::migrate_legacy_login_item(host.registry, host.executable, settings.launch_at_login)) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::Settings, kLoginItemMigrationFailedText);
  }

  // A stored word that is not a theme leaves the windows with the system's choice, without a word.
  const auto theme = parse_app_theme(settings.theme);
  app.shell().set_theme(theme.value_or(Theme::System));

  // The state as the previous session left it decides the resumption below.
  const PersistentAppState previous = TRY(storage::load_persistent_state(host.fs, data_dir));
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
  start_session_resume(app, settings, previous);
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
