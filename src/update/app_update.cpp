/*
 * Runs update checks and keeps the status that downloads and installations build on.
 * run_update_check takes the operation guard, resets the status under the state lock, lets go of
 * the lock for the sweep and takes it again to store the result. Failures pass through
 * record_update_failure, and the guard's release repairs a phase left unfinished.
 * claim_verified_package moves a verified package on to installation and expects its caller to
 * hold the state lock.
 */
#include "update/app_update.h"

#include <fmt/format.h>

#include "storage/app_log.h"
#include "text/redaction.h"
#include "util/lifecycle_word.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace brimvale::update {

namespace {

AppError lock_error() { return AppError::update(std::string(kUpdateStateLockText)); }

std::string_view network_path_label(UpdateSource source, bool had_local_proxy) {
  // The proxy is named just for the Hk source; with another source the label is the same whether
  // or not a local proxy was there.
  if (source == UpdateSource::Hk && had_local_proxy) return "下载中心（Brimvale 代理）";
  return source_label(source);
}

// Automatic runs stand back for a closing or updating application, a package waiting for its
// installation, and a second startup run.
bool skips(const AppUpdateManager& manager, const AppUpdateState& state, const UpdateCheckHost& host,
           UpdateCheckTrigger trigger, bool auto_check) {
  if (!lifecycle::is_open(host.lifecycle_word())) return true;
  if (state.status.phase == "ready" || state.status.retry_install) return true;
  // A manual check sets this flag too, so a startup run that comes after one is skipped. Scheduled
  // runs don't look at it.
  if (trigger == UpdateCheckTrigger::Startup && manager.check_started.load()) return true;
  return !auto_check;
}

}  // namespace

AppUpdateStatus default_app_update_status() {
  return AppUpdateStatus{.task_id = "",
                         .message = std::nullopt,
                         .attempt = 0,
                         .max_attempts = kMaxDownloadAttempts,
                         .error_kind = std::nullopt,
                         .phase = "idle",
                         .stage = "",
                         .network_path = std::string(kUndecidedPath),
                         .attempts = {},
                         .last_install = std::nullopt,
                         .retry_install = false,
                         .info = std::nullopt,
                         .notice_version = std::nullopt,
                         .downloaded_bytes = 0,
                         .total_bytes = 0,
                         .error = std::nullopt};
}

AppUpdateManager::AppUpdateManager() {
  // A fresh mutex cannot be damaged.
  if (auto state_guard = state.lock()) (*state_guard)->status = default_app_update_status();
}

Result<UpdateStateGuard> lock_app_update_state(AppUpdateManager& manager) {
  auto guard = manager.state.lock();
  if (!guard) return fail(lock_error());
  // The lock moves out with the result and stays held until the caller drops it. Taking it again
  // in the same scope would block.
  return std::move(*guard);
}

void UpdateOperationGuard::release() {
  // Swapping in null makes a second release, or the release of a moved-from guard, do nothing.
  AppUpdateManager* manager = std::exchange(manager_, nullptr);
  if (manager == nullptr) return;
  if (auto state = manager->state.lock()) {
    AppUpdateStatus& status = (*state)->status;
    if (status.phase == "checking" || status.phase == "downloading" || status.phase == "installing") {
      status.phase = "failed";
      // A retry is offered only while the package is still held and the installation had got no
      // further than "preflight".
      status.retry_install = (*state)->verified_package.has_value() && status.stage == "preflight";
      status.error = std::string(status.stage == "restarting" ? kReplacedText : kInterruptedText);
    }
  }
  // Freed last, so no new operation can begin while the old phase is being repaired. It is freed
  // even if the state lock fails.
  manager->operation_busy->store(false);
}

Result<UpdateOperationGuard> begin_update_operation(AppUpdateManager& manager) {
  bool expected = false;
  // Of two callers arriving together, one swaps false for true and the other gets the conflict at
  // once.
  if (!manager.operation_busy->compare_exchange_strong(expected, true))
    return fail(AppError::conflict(std::string(kUpdateBusyText)));
  // Cleared only after the guard is won: a refused caller must not erase a cancel meant for the
  // running operation, and an old cancel must not end the new one.
  manager.cancel_requested.store(false);
  return UpdateOperationGuard(manager);
}

CommandError record_update_failure(AppUpdateManager& manager, const AppError& error) {
  if (auto state = manager.state.lock()) {
    AppUpdateStatus& status = (*state)->status;
    // Neither phase counts as unfinished, so the guard's release later leaves this error text in
    // place.
    status.phase = manager.cancel_requested.load() ? "cancelled" : "failed";
    status.retry_install = (*state)->verified_package.has_value() && status.stage == "preflight";
    const std::string display = error_display_text(error);
    status.error = redact_app_log_text(display);
    storage::append_app_log(storage::AppLogLevel::Error, storage::AppLogSource::App,
                            fmt::format("软件更新失败 [{}] task={} kind={}：{}", status.stage, status.task_id,
                                        status.error_kind.value_or("operation"), display));
  }
  return to_command_error(error);
}

void refresh_update_notice(AppUpdateState& state, const UpdateInfo& info, bool automatic) {
  // An automatic check raises a notice for v1.3.0 unless that version was dismissed. A manual
  // check just keeps a notice already showing v1.3.0; in the other cases the notice is cleared.
  const bool raise = info.available && !state.dismissed_notices.contains(info.latest_version) &&
                     (automatic || state.status.notice_version == info.latest_version);
  state.status.notice_version = raise ? std::optional(info.latest_version) : std::nullopt;
}

Result<UpdateCandidate> claim_verified_package(AppUpdateState& state, std::string_view version_tag) {
  AppUpdateStatus& status = state.status;
  const bool installable = status.phase == "ready" || (status.phase == "failed" && status.retry_install);
  // The tag must equal the one in the status, "v" included, so a request made for an earlier offer
  // can't start a different version.
  if (!installable || !status.info || !status.info->available || status.info->latest_version != version_tag)
    return fail(AppError::update("请先下载并验证当前选定的新版本"));
  if (!state.verified_package) return fail(AppError::update("已验证安装包已失效，请重新下载"));
  UpdateCandidate copy = state.verified_package->candidate;
  status.phase = "installing";
  // With the package still held, "preflight" is what lets a failure from here on set
  // `retry_install` again.
  status.stage = "preflight";
  status.error.reset();
  status.retry_install = false;
  return copy;
}

Result<UpdateInfo> update_info_of(const SweepOutcome& outcome, std::string_view running_version) {
  const StableVersion own = TRY(parse_stable_version(running_version));
  const UpdateCandidate& candidate = outcome.candidate;
  const std::string tag = "v" + candidate.answer.version;
  const json::Value* published = candidate.answer.manifest.find("pub_date");
  // A missing `pub_date`, or one that isn't a string, leaves the publication date empty and isn't
  // an error.
  const auto* published_text = published == nullptr ? nullptr : std::get_if<std::string>(&published->data);
  return UpdateInfo{
      .current_version = std::string(running_version),
      .latest_version = tag,
      .available = candidate.version > own,
      .ahead = candidate.version < own,
      .notes = std::string(utf8::take_code_points(candidate.answer.notes.value_or(""), kNotesCodePoints)),
      .published_at = published_text == nullptr ? std::nullopt : std::optional(*published_text),
      .release_url = TRY(release_page_url(outcome.source, tag)),
      .source = outcome.source,
      .channels = outcome.channels,
  };
}

asio::awaitable<UpdateCheckOutcome> run_update_check(AppUpdateManager& manager, const UpdateCheckHost& host,
                                                     UpdateCheckTrigger trigger) {
  const bool automatic = trigger != UpdateCheckTrigger::Manual;
  // The guard lives in the coroutine frame through the awaits, so other operations get the
  // conflict until this run returns.
  auto operation = begin_update_operation(manager);
  if (!operation) co_return std::unexpected(to_command_error(operation.error()));
  // The settings are a file read: never under the state lock.
  const bool auto_check = automatic && host.auto_check_enabled();
  {
    auto state = lock_app_update_state(manager);
    if (!state) co_return std::unexpected(to_command_error(state.error()));
    // Decided under both the guard and the lock, so the phase can't change in between. A skipped
    // run returns the status as it stands and keeps the verified package.
    if (automatic && skips(manager, **state, host, trigger, auto_check)) co_return (*state)->status;
    manager.check_started.store(true);
    (*state)->candidates.clear();
    (*state)->verified_package.reset();
    // A run that goes ahead drops the candidates and the package, even one that was ready when the
    // check is manual. The last install, the shown info and the notice carry over, and must be
    // moved out before the status is replaced.
    AppUpdateStatus next = default_app_update_status();
    next.task_id = Uuid::generate_v4().to_string();
    next.phase = "checking";
    next.last_install = std::move((*state)->status.last_install);
    next.info = std::move((*state)->status.info);
    next.notice_version = std::move((*state)->status.notice_version);
    (*state)->status = std::move(next);
  }
  // Called after the lock is released, so a listener can read the status.
  if (automatic) host.notify_changed();

  auto failed = [&manager](const AppError& error) -> UpdateCheckOutcome {
    // The lock ends with this block because record_update_failure takes it again.
    if (auto state = manager.state.lock()) {
      (*state)->status.info.reset();
      (*state)->status.notice_version.reset();
    }
    return std::unexpected(record_update_failure(manager, error));
  };

  const auto proxy = host.local_proxy();
  if (!proxy) co_return failed(proxy.error());
  std::string task_id;
  {
    auto state = lock_app_update_state(manager);
    if (!state) co_return failed(state.error());
    // Copied out so that the lock isn't held while the sweep is awaited.
    task_id = (*state)->status.task_id;
  }
  auto sweep = host.sweep(*proxy, task_id);
  auto swept = co_await std::move(sweep);
  if (!swept) co_return failed(swept.error());
  auto info = update_info_of(*swept, host.running_version);
  if (!info) co_return failed(info.error());

  // Declared after `operation`, so it is destroyed first. The guard's release locks the state
  // itself and would otherwise meet a lock still held here.
  auto state = lock_app_update_state(manager);
  if (!state) co_return failed(state.error());
  AppUpdateStatus& status = (*state)->status;
  // Running 1.2.0, an answer of 1.3.0 gives "available", 1.1.0 gives "ahead" and 1.2.0 gives
  // "current".
  status.phase = info->available ? "available" : info->ahead ? "ahead" : "current";
  status.network_path = std::string(network_path_label(swept->source, proxy->has_value()));
  // Must come before the next line, which moves `info` away.
  refresh_update_notice(**state, *info, automatic);
  status.info = std::move(*info);
  (*state)->candidates = {std::move(swept->candidate)};
  co_return status;
}

}  // namespace brimvale::update
