/*
 * Answers the page's self-update commands over one shared update manager. Its state lock covers
 * short reads and writes of the status, the candidates and the verified package, while an update
 * operation marks a longer piece of work. Saving preferences and installing take the operation
 * first and the configuration-change lock second; installing enters the update gate last. The
 * installation then claims the verified package and runs on a blocking worker that carries all
 * three holds with it. Checking and downloading are delegated whole, and their errors arrive as
 * command errors.
 */
#include "app/commands/app_update.h"

#include <fmt/format.h>

#include "app/app_update_download.h"
#include "app/app_update_services.h"
#include "app/application.h"
#include "app/arguments.h"
#include "app/guarded_read.h"
#include "platform/platform_words.h"
#include "records/command_error.h"
#include "records/settings.h"
#include "records/update.h"
#include "storage/settings_store.h"
#include "text/redaction.h"
#include "update/app_update.h"
#include "update/receipt.h"
#include "update/release.h"
#include "util/app_identity.h"

namespace brimvale::app::commands {

namespace {

constexpr std::string_view kConfirmationMissingText = "安装需要用户确认；安装期间代理会暂时停止";
constexpr std::string_view kInstallWorkerEndedText = "安装工作线程意外结束，请重新打开应用核对状态";
constexpr std::string_view kBrowserFailedText = "无法打开浏览器：{}";

// Converts an error for the page without the reporting step, so no failure line is logged here.
CommandReply unlogged(const AppError& error) { return command_error_reply(to_command_error(error)); }

// The summary of the last installation, or the display text of why it could not be read.
std::optional<std::string> last_install_summary(Application& app) {
  // The lambda gives TRY a function to return from: a failed folder lookup or receipt read lands
  // in `summary` and does not leave the outer function.
  auto summary = [&app]() -> Result<std::optional<std::string>> {
    const auto data_dir = TRY(app.data_folder());
    return update::summarize_last_install(app.platform().fs, data_dir, kAppVersion);
  }();
  // A failure becomes the text shown in place of the summary, redacted because it goes to the
  // page; an unreadable receipt therefore does not fail the status command.
  if (!summary) return redact_app_log_text(error_display_text(summary.error()));
  return std::move(*summary);
}

// The receipt is read once a process, by the first status read that finds no operation running.
Result<void> load_receipt_once(Application& app) {
  update::AppUpdateManager& manager = app.app_update();
  // The quick way out for later status calls, before an operation is taken.
  if (manager.receipt_loaded.load()) return {};
  auto operation = update::begin_update_operation(manager);
  // Another operation is running. The flag is still false here, so a later status call tries
  // again, and this one succeeds without the summary.
  if (!operation) return {};
  bool unread = false;
  // Two calls can both pass the first test, the second getting the operation once the first has
  // given it back. The exchange lets just one of them go on to the receipt.
  if (!manager.receipt_loaded.compare_exchange_strong(unread, true)) return {};
  // Read before the state lock is taken, so commands that need the state do not wait for the disk.
  std::optional<std::string> summary = last_install_summary(app);
  auto state = TRY(update::lock_app_update_state(manager));
  state->status.last_install = std::move(summary);
  return {};
}

// The caller holds the update operation and the configuration-change lock.
Result<PublicAppSettings> store_update_preferences(Application& app, update::UpdateOperationGuard operation,
                                                   UpdateSource source, bool auto_check, bool auto_download) {
  update::AppUpdateManager& manager = app.app_update();
  const auto data_dir = TRY(app.data_folder());
  AppSettings settings = TRY(app.load_settings(data_dir));
  // Both old values are kept before the overwrite: the source decides whether earlier findings
  // still apply, the flag whether automatic checking is newly on.
  const UpdateSource stored_source = settings.update_source;
  const bool stored_auto_check = settings.auto_check_updates;
  settings.update_source = source;
  settings.auto_check_updates = auto_check;
  settings.auto_download_updates = auto_download;
  // Written before the shared state is touched, so a failed write returns with the status,
  // candidates and package as they were.
  TRY(storage::store_app_settings(app.platform().fs, data_dir, settings));
  {
    auto state = TRY(update::lock_app_update_state(manager));
    // Results found at one source do not carry over to another, so all three are dropped together.
    // With the source unchanged, a verified package stays ready to install.
    if (source != stored_source) {
      state->status = update::default_app_update_status();
      state->candidates.clear();
      state->verified_package.reset();
    }
    if (!auto_check) state->status.notice_version.reset();
  }
  // Given back before the check is spawned, so that check does not meet this command's own
  // operation still running.
  operation.release();
  // Only a change from off to on starts a check: false to true spawns one, while true to true and
  // true to false do not.
  if (auto_check && !stored_auto_check)
    app.runtime().spawn(run_background_update_check(app, update::UpdateCheckTrigger::Startup));
  return public_settings_from_app_settings(settings);
}

// The state lock ends with this call, so the installation does not keep it while it waits for the
// worker.
Result<update::UpdateCandidate> claim(update::AppUpdateManager& manager, std::string_view version_tag) {
  auto state = TRY(update::lock_app_update_state(manager));
  return update::claim_verified_package(*state, version_tag);
}

// The holds an installation keeps until its body ends, released gate first.
struct InstallHolds {
  // Members are destroyed last to first, so this declaration order is what releases the gate, then
  // the lease, then the operation. Reordering the members would change that.
  update::UpdateOperationGuard operation;
  ConfigurationMutationLease lease;
  UpdateGateGuard gate;
};

}  // namespace

CommandReply app_update_status(const CommandCall& call) {
  Application& app = *call.context.app;
  // Must come before the state lock below, because loading the receipt takes the same lock itself.
  if (auto loaded = load_receipt_once(app); !loaded) return unlogged(loaded.error());
  auto state = update::lock_app_update_state(app.app_update());
  if (!state) return unlogged(state.error());
  return to_json_value((*state)->status);
}

CommandReply cancel_app_update(const CommandCall& call) {
  update::AppUpdateManager& manager = call.context.app->app_update();
  auto state = update::lock_app_update_state(manager);
  if (!state) return unlogged(state.error());
  // Raised under the state lock and only in the downloading phase, so a cancel pressed at another
  // time leaves no request behind.
  if ((*state)->status.phase == "downloading") manager.cancel_requested.store(true);
  return IpcValue(nullptr);
}

CommandReply dismiss_app_update_notice(const CommandCall& call) {
  auto [version_tag] = TRY_ARGS(read_args<std::string>(call, "versionTag"));
  auto state = update::lock_app_update_state(call.context.app->app_update());
  if (!state) return unlogged(state.error());
  // A dismissal that names a version other than the one on show leaves the notice in place and is
  // not remembered.
  if ((*state)->status.notice_version == version_tag) {
    (*state)->dismissed_notices.insert(version_tag);
    (*state)->status.notice_version.reset();
  }
  return IpcValue(nullptr);
}

asio::awaitable<CommandReply> save_update_preferences(CommandCall call) {
  auto [source, auto_check, auto_download] =
      CO_TRY_ARGS((read_args<UpdateSource, bool, bool>(call, "source", "autoCheck", "autoDownload")));
  Application& app = *call.context.app;
  // Taken before waiting for the configuration lock, so a call that collides with running update
  // work is refused at once.
  auto operation = update::begin_update_operation(app.app_update());
  if (!operation) co_return unlogged(operation.error());
  // A background step's brief hold of the lock (the start's, a node list's read) is waited out.
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  // The lease stays in the coroutine until it ends, so the settings are loaded, changed and stored
  // under one hold.
  const auto lease = co_await std::move(acquiring);
  if (!lease) co_return unlogged(lease.error());
  auto stored = store_update_preferences(app, std::move(*operation), source, auto_check, auto_download);
  if (!stored) co_return unlogged(stored.error());
  co_return to_json_value(*stored);
}

CommandReply open_official_release(const CommandCall& call) {
  auto [source, version_tag] = TRY_ARGS((read_args<UpdateSource, std::string>(call, "source", "versionTag")));
  const auto page = update::release_page_url(source, version_tag);
  if (!page) return unlogged(page.error());
  if (auto opened = call.context.app->shell().open_url(*page); !opened)
    return unlogged(AppError::update(fmt::format(fmt::runtime(kBrowserFailedText), opened.error().text)));
  return IpcValue(nullptr);
}

asio::awaitable<CommandReply> check_app_update(CommandCall call) {
  Application& app = *call.context.app;
  // Kept in the coroutine's frame so that it outlasts the awaited check.
  const update::UpdateCheckHost host = update_check_host(app);
  auto check = update::run_update_check(app.app_update(), host, update::UpdateCheckTrigger::Manual);
  auto checked = co_await std::move(check);
  if (!checked) co_return command_error_reply(checked.error());
  co_return to_json_value(*checked);
}

asio::awaitable<CommandReply> download_app_update(CommandCall call) {
  auto [version_tag] = CO_TRY_ARGS(read_args<std::string>(call, "versionTag"));
  auto download = download_app_update_package(*call.context.app, std::move(version_tag));
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return command_error_reply(downloaded.error());
  co_return to_json_value(*downloaded);
}

asio::awaitable<CommandReply> install_app_update(CommandCall call) {
  auto [version_tag, confirmed] = CO_TRY_ARGS((read_args<std::string, bool>(call, "versionTag", "confirmed")));
  // Consent is tested before anything is taken, so an unconfirmed call leaves the operation, the
  // lock and the gate alone.
  if (!confirmed) co_return unlogged(AppError::update(std::string(kConfirmationMissingText)));
  Application& app = *call.context.app;
  update::AppUpdateManager& manager = app.app_update();
  auto operation = update::begin_update_operation(manager);
  if (!operation) co_return unlogged(operation.error());
  // A background step's brief hold of the lock (the start's, a node list's read) is waited out.
  auto acquiring = app.configuration_mutation_guard().acquire_past_brief_hold();
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return unlogged(lease.error());
  const std::string target(platform::kTargetTriple);
  const std::string installer_kind(platform::kInstallerKind);
  auto gate = enter_update_gate(app.shell());
  if (!gate) co_return unlogged(gate.error());

  // Claimed only once all three holds are in hand, so a refusal by any of them leaves the verified
  // package unclaimed.
  Result<update::UpdateCandidate> claimed = claim(manager, version_tag);
  // The holds go in the reverse of their taking: the gate, the lease, the operation.
  if (!claimed) co_return unlogged(claimed.error());

  auto holds = std::make_unique<InstallHolds>(
      InstallHolds{std::move(*operation), std::move(*lease), std::move(*gate)});
  // The job owns everything it uses, since it runs on another thread. It is `mutable` so that the
  // body can move the holds out of the capture.
  auto job = [body = app.install_body(), candidate = std::move(*claimed), installer_kind, target,
              holds = std::move(holds)]() mutable {
    // Given back as the body ends, by a return or by a throw, before the command's answer is sent.
    const auto held = std::move(holds);
    // The result is built before `held` is destroyed, so the holds cover the whole body.
    return body(candidate, installer_kind, target);
  };
  auto running = app.runtime().run_blocking(std::move(job));
  auto ran = co_await std::move(running);
  // Two layers of failure: the outer one means the worker gave no result, the inner one is the
  // installation's own error.
  if (!ran) co_return unlogged(AppError::update(std::string(kInstallWorkerEndedText)));
  if (!*ran) co_return unlogged((*ran).error());
  co_return IpcValue(nullptr);
}

}  // namespace brimvale::app::commands
