/*
 * Reads and changes the application settings and the state of the login item. Theme changes and
 * full updates load the stored settings under the configuration lease and write back a modified
 * copy, so they build on the latest stored values. A full update is split into a part that can
 * fail, which validates and stores, and a part that applies the saved values and cannot fail the
 * command. The start-up status and the repair do their reading and registering inside
 * run_blocking.
 */
#include "app/commands/settings.h"

#include <fmt/format.h>

#include "app/application.h"
#include "app/arguments.h"
#include "app/error_reporting.h"
#include "app/guarded_read.h"
#include "app/theme.h"
#include "config/effective.h"
#include "config/user_rule_grammar.h"
#include "core/runtime.h"
#include "i18n/i18n.h"
#include "records/enums.h"
#include "records/settings.h"
#include "records/startup_status.h"
#include "storage/app_log.h"
#include "storage/login_item.h"
#include "storage/settings_store.h"

namespace brimvale::app::commands {

namespace {

// Turns the error into a reply without going through reported_error_reply, which the settings,
// theme and language changes use for their failures.
CommandReply unlogged(const AppError& error) { return command_error_reply(to_command_error(error)); }

// The configuration-change lock for one of these commands. Right after a start or a switch the
// background step it woke holds the lock for a moment: that brief hold is waited out, and only a lock
// still held after it is refused as busy.
asio::awaitable<Result<ConfigurationMutationLease>> settings_lease(Application& app, MutationCount count) {
  // `count` is passed on unchanged: full updates and the login item repair ask for Raise, theme
  // and language changes for Keep.
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold(count);
  co_return co_await std::move(acquiring);
}

// The caller holds the configuration-change lock.
Result<PublicAppSettings> store_theme(Application& app, const std::string& theme) {
  const auto data_dir = TRY(app.data_folder());
  AppSettings settings = TRY(app.load_settings(data_dir));
  // Only this field differs from what was just loaded, so the other settings are written back as
  // they were.
  settings.theme = theme;
  TRY(storage::store_app_settings(app.platform().fs, data_dir, settings));
  // Comes after the store: if writing fails, the windows keep the theme they had.
  TRY(apply_theme_setting(app.shell(), theme));
  return public_settings_from_app_settings(settings);
}

// The caller holds the configuration-change lock.
Result<LocaleStatus> store_locale(Application& app, const std::string& preference) {
  const auto data_dir = TRY(app.data_folder());
  const AppSettings settings = TRY(storage::store_locale_preference(app.platform().fs, data_dir, preference, &routing::normalize_user_rules));
  // Resolved from the settings that the store returned, not from the raw `preference`, together
  // with the system's languages.
  i18n::LocaleState state = i18n::resolve_locale(settings.locale, app.platform().languages);
  state.selection_pending = settings.language_selection_pending;
  return i18n::set_locale_state(std::move(state));
}

std::string_view bool_word(bool value) { return value ? "true" : "false"; }

// Steps 3 to 9: what the view may not change now, then the view's own values, in this order.
Result<void> validate_settings_update(Application& app, const AppSettings& stored, const PublicAppSettings& view) {
  // A difference in any one of the three counts as a network change. With 5000 stored as the mixed
  // port, a view with 5001 is refused while the core runs, but a view that differs only in its
  // theme passes this check.
  const bool network_changed = view.network_mode != stored.network_mode || view.mixed_port != stored.mixed_port ||
                               view.controller_port != stored.controller_port;
  const RuntimeStatus status = core::build_runtime_status(app.core_runtime(), app.core_services());
  if (network_changed && status.phase == CoreRunState::Running) {
    return fail(AppError::conflict(std::string(kStopCoreBeforeNetworkChangeText)));
  }
  // The helper matters only on the way into TUN: a view that keeps an already stored TUN mode
  // passes here even when the helper is not ready.
  if (view.network_mode == NetworkMode::Tun && stored.network_mode != NetworkMode::Tun &&
      tun_admin_status(app.hooks()).state != TunHelperState::Ready) {
    return fail(AppError::platform(std::string(kTunNotAuthorizedText)));
  }
  // Comes before the lower limit, so 80 with 80 is refused for being equal, while 80 with 5000 is
  // refused for the range.
  if (view.mixed_port == view.controller_port) return fail(AppError::invalid_input(std::string(profiles::kEqualPortsText)));
  // The limit itself is allowed: 1024 passes and 1023 is refused, for either port.
  if (view.mixed_port < kLowestUserPort || view.controller_port < kLowestUserPort) {
    return fail(AppError::invalid_input(std::string(kPortRangeText)));
  }
  TRY(parse_app_theme(view.theme));
  // Both ends are allowed: 1 and 90 pass, 0 and 91 are refused.
  if (view.diagnostics_retention_days < 1 || view.diagnostics_retention_days > 90) {
    return fail(AppError::invalid_input(std::string(kDiagnosticsRetentionRangeText)));
  }
  TRY(storage::validate_app_log_retention_days(view.app_log_retention_days));
  return {};
}

// Steps 2 to 11: everything that can fail, ending with the login item and the document written
// together. The caller holds the configuration-change lock.
Result<AppSettings> store_settings_update(Application& app, const PublicAppSettings& view, AppSettings& stored) {
  const auto data_dir = TRY(app.data_folder());
  // `stored` is an output for the caller: it keeps the settings from before the update, which
  // apply_saved_settings needs to see whether the restore choice changed.
  stored = TRY(app.load_settings(data_dir));
  TRY(validate_settings_update(app, stored, view));
  AppSettings updated = apply_public_settings(view, stored);
  // The language changes only through its own command.
  updated.locale = stored.locale;
  const storage::LoginItemPlatform login_item{app.platform().registry, app.platform().login_add_on};
  // The document write goes in as a callback returning a result, so the code that changes the
  // login item learns whether the write succeeded. It gets the old and the new launch choice, and
  // an error from it ends the update before anything is applied.
  TRY(storage::apply_launch_at_login(login_item, stored.launch_at_login, updated.launch_at_login, [&]() -> Result<void> {
    return storage::store_app_settings(app.platform().fs, data_dir, updated);
  }));
  return updated;
}

// Steps 12 to 17: what takes effect at once. None of these fails the command.
void apply_saved_settings(Application& app, const AppSettings& stored, const AppSettings& updated) {
  storage::set_app_log_retention(updated.app_log_retention_days);
  // The settings are already stored at this point, so a failed migration becomes a warning in the
  // log and not an error reply.
  if (!storage::migrate_legacy_login_item(app.platform().registry, app.platform().executable,
                                          updated.launch_at_login)) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::Settings, kLoginItemUpkeepFailedText);
  }
  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::Settings,
                          fmt::format("设置已保存：模式={}；登录启动={}；静默={}；恢复={}",
                                      network_mode_log_word(updated.network_mode), bool_word(updated.launch_at_login),
                                      bool_word(updated.silent_startup), bool_word(updated.restore_last_session)));
  // Saving the same restore choice again leaves session resumption alone. On a change the status
  // is published second, so that it shows the state after control was taken.
  if (updated.restore_last_session != stored.restore_last_session) {
    (void)app.session_resume().take_manual_control();
    publish_session_resume_status(app.session_resume(), app.resume_outlets());
  }
  (void)apply_theme_setting(app.shell(), updated.theme);
  app.traffic_monitor().apply_display(updated.show_global_traffic);
}

// Two separate readers, each loading its document when it is called and not here. The repair can
// thus use the launch choice alone, without touching the persistent state. Both hold a reference
// to `app`, which must outlive them.
storage::StartupDocuments startup_documents(Application& app) {
  return storage::StartupDocuments{
      .launch_at_login = [&app]() -> Result<bool> {
        const auto data_dir = TRY(app.data_folder());
        const AppSettings settings = TRY(app.load_settings(data_dir));
        return settings.launch_at_login;
      },
      .desired_running = [&app]() -> Result<bool> {
        const auto data_dir = TRY(app.data_folder());
        const PersistentAppState state = TRY(storage::load_persistent_state(app.platform().fs, data_dir));
        return state.desired_running;
      },
  };
}

// Shared by the status command and the end of the repair. The body captures `app` by reference, so
// the application must live until the blocking step has ended.
asio::awaitable<CommandReply> read_startup_status_task(Application& app) {
  auto body = [&app] { return storage::read_startup_status(app.platform().registry, startup_documents(app)); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto status = co_await std::move(blocking);
  // The outer result fails when the blocking step did not deliver a status; the inner one carries
  // the error of the status read itself.
  if (!status) co_return unlogged(AppError::runtime(std::string(kStartupStatusUnfinishedText)));
  if (!*status) co_return unlogged((*status).error());
  co_return startup_status_to_json_value(**status);
}

}  // namespace

asio::awaitable<CommandReply> get_settings(CommandCall call) {
  Application& app = *call.context.app;
  auto read = [&app]() -> Result<PublicAppSettings> {
    const auto data_dir = TRY(app.data_folder());
    const AppSettings settings = TRY(app.load_settings(data_dir));
    return public_settings_from_app_settings(settings);
  };
  // Kept apart from `read` because it cannot fail: it only converts settings that were read
  // successfully, while read errors go to report_read_failure.
  auto write = [](const PublicAppSettings& settings) { return to_json_value(settings); };
  auto guarded = guarded_read_command(app.read_guard(), &report_read_failure, std::move(read), write);
  co_return co_await std::move(guarded);
}

asio::awaitable<CommandReply> update_settings(CommandCall call) {
  auto [view] = CO_TRY_ARGS(read_args<PublicAppSettings>(call, "settings"));
  Application& app = *call.context.app;
  // Held until the command's end, so no start or other change overlaps any of its steps.
  auto locking = settings_lease(app, MutationCount::Raise);
  const auto lease = co_await std::move(locking);
  if (!lease) co_return reported_error_reply(lease.error());
  AppSettings stored;
  auto updated = store_settings_update(app, view, stored);
  if (!updated) co_return reported_error_reply(std::move(updated).error());
  // Reached only once the document is stored, so a refused view changes neither the log retention
  // nor the theme or the traffic display.
  apply_saved_settings(app, stored, *updated);
  co_return to_json_value(public_settings_from_app_settings(*updated));
}

asio::awaitable<CommandReply> set_app_theme(CommandCall call) {
  auto [theme] = CO_TRY_ARGS(read_args<std::string>(call, "theme"));
  // Checked before the lock is asked for, so an unknown theme is refused without waiting and
  // without disturbing other changes.
  if (auto valid = parse_app_theme(theme); !valid) co_return reported_error_reply(std::move(valid).error());
  Application& app = *call.context.app;
  auto locking = settings_lease(app, MutationCount::Keep);
  const auto lease = co_await std::move(locking);
  if (!lease) co_return reported_error_reply(lease.error());
  auto stored = store_theme(app, theme);
  if (!stored) co_return reported_error_reply(std::move(stored).error());
  co_return to_json_value(*stored);
}

asio::awaitable<CommandReply> set_app_locale(CommandCall call) {
  auto [preference] = CO_TRY_ARGS(read_args<std::string>(call, "preference"));
  // As with the theme, an unsupported preference is refused before the lock is asked for.
  if (!i18n::is_supported_locale_preference(preference)) {
    co_return reported_error_reply(AppError::invalid_input(std::string(kInvalidLocaleText)));
  }
  Application& app = *call.context.app;
  auto locking = settings_lease(app, MutationCount::Keep);
  const auto lease = co_await std::move(locking);
  if (!lease) co_return reported_error_reply(lease.error());
  auto status = store_locale(app, preference);
  if (!status) co_return reported_error_reply(std::move(status).error());
  // Must follow store_locale, which makes the new language current; labels made earlier would
  // still be in the old one.
  app.relabel_tray();
  co_return to_json_value(*status);
}

asio::awaitable<CommandReply> get_startup_status(CommandCall call) {
  auto reading = read_startup_status_task(*call.context.app);
  co_return co_await std::move(reading);
}

asio::awaitable<CommandReply> repair_startup_registration(CommandCall call) {
  Application& app = *call.context.app;
  auto locking = settings_lease(app, MutationCount::Raise);
  auto lease = co_await std::move(locking);
  if (!lease) co_return unlogged(lease.error());
  // The lease goes with the repair, so the lock is free again the moment the repair ends.
  auto body = [&app, held = std::move(*lease)]() mutable {
    // Moving the lease into a local releases it when the body returns. Left in the capture, it
    // would last as long as the closure object. The move out of the capture is why the lambda is
    // mutable.
    const auto release = std::move(held);
    const storage::LoginItemPlatform login_item{app.platform().registry, app.platform().login_add_on};
    // The repair is given a reader and not a value, so the launch choice is loaded during the
    // repair, while the lease is still held.
    return storage::repair_login_item(login_item, startup_documents(app).launch_at_login);
  };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto repaired = co_await std::move(blocking);
  // As in the status read, a step that gave no result is told apart from a repair that ran and
  // failed. Either way the status is not read.
  if (!repaired) co_return unlogged(AppError::runtime(std::string(kStartupRepairUnfinishedText)));
  if (!*repaired) co_return unlogged((*repaired).error());
  // The body has already released the lease, so this fresh status read runs outside the lock.
  auto reading = read_startup_status_task(app);
  co_return co_await std::move(reading);
}

CommandReply open_startup_settings(const CommandCall&) { return unlogged(storage::startup_settings_unavailable_error()); }

}  // namespace brimvale::app::commands
