/*
 * Holds the one stored snapshot and orders its changes by serial number. An operation brackets its
 * work with begin_operation and finish_operation, which both raise the serial. A background
 * refresh takes idle_serial first, reads without holding the mutex, and offers the result to
 * commit_refreshed, which drops it if the serial has moved or an operation is busy.
 */
#include "app/proxy_control_service.h"

#include <utility>

#include "app/application.h"
#include "app/core_control.h"
#include "app/error_reporting.h"
#include "app/read_guard.h"

namespace brimvale::app {

std::optional<PermitHold> TriedPermit::try_take() {
  bool expected = false;
  // The exchange from false to true is atomic, so of two simultaneous callers only one gets a
  // hold. The hold shares ownership of the flag and can clear it even after the permit object is
  // gone.
  if (!taken_->compare_exchange_strong(expected, true)) return std::nullopt;
  return PermitHold(taken_);
}

ProxyControlService::ProxyControlService() : snapshot_(fallback_proxy_control_snapshot()) {}

ProxyControlSnapshot ProxyControlService::begin_operation(std::string_view label) {
  const std::lock_guard hold(mutex_);
  snapshot_.serial += 1;
  snapshot_.busy = std::string(label);
  snapshot_.detail.clear();
  return snapshot_;
}

ProxyControlSnapshot ProxyControlService::finish_operation(ProxyControlSnapshot fresh, std::string_view label,
                                                           const CommandError* failure) {
  const std::lock_guard hold(mutex_);
  // Numbering continues from the stored snapshot, whatever `fresh` carries: from serial 4,
  // begin_operation stores 5 and this call stores 6.
  fresh.serial = snapshot_.serial + 1;
  fresh.completed = snapshot_.completed + (label == kBusyRefreshing ? 0 : 1);
  if (failure != nullptr) {
    fresh.detail = failure_detail(*failure);
    if (label == kBusyStopping) {
      // A stop that did not finish must not look closed: the system proxy may still point here.
      fresh.network.message = fresh.detail;
      fresh.network.state = std::string(kNetworkError);
      fresh.network.label = std::string(kStopUnfinishedLabel);
      fresh.network.active = false;
      fresh.network.system_proxy_active = false;
      fresh.network.tun_active = false;
      // Set regardless of what the fresh read concluded, so the stop can be tried again.
      fresh.can_stop = true;
    }
  }
  snapshot_ = std::move(fresh);
  return snapshot_;
}

std::optional<ProxyControlSnapshot> ProxyControlService::commit_refreshed(std::uint64_t captured,
                                                                          ProxyControlSnapshot fresh) {
  const std::lock_guard hold(mutex_);
  // The busy test alone would miss an operation that both began and ended during the read:
  // captured 7, stored now 9, nothing busy.
  if (snapshot_.serial != captured || snapshot_.busy) return std::nullopt;
  fresh.serial = captured + 1;
  fresh.completed = snapshot_.completed;
  // The label itself is the marker, so the same label set by the snapshot builder for a stopped
  // core counts too. Once a closed state is read, neither branch below runs and the old failure
  // text is not carried over.
  const bool unfinished_stop = snapshot_.network.label == kStopUnfinishedLabel;
  if (unfinished_stop && fresh.network.state != kNetworkClosed) {
    fresh.network = snapshot_.network;
    fresh.can_stop = true;
    fresh.detail = snapshot_.detail;
  } else if (!unfinished_stop) {
    fresh.detail = snapshot_.detail;
  }
  snapshot_ = std::move(fresh);
  return snapshot_;
}

std::optional<std::uint64_t> ProxyControlService::idle_serial() {
  const std::lock_guard hold(mutex_);
  if (snapshot_.busy) return std::nullopt;
  return snapshot_.serial;
}

ProxyControlSnapshot ProxyControlService::stored() {
  const std::lock_guard hold(mutex_);
  return snapshot_;
}

std::string failure_detail(const CommandError& error) {
  return error.user_message.title + "：" + error.user_message.description;
}

Result<void> ensure_session_current(const lifecycle::LifecycleWord& word) {
  if (!word.open_sample()) return fail(AppError::io(std::string(kReadLifecycleConflictText)));
  return {};
}

asio::awaitable<StopOutcome> stop_core_on_blocking_pool(Application& app, bool notify) {
  auto body = [&app, notify] { return stop_core_and_notify(app, notify); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  auto stopped = co_await std::move(blocking);
  // Two layers can fail: the outer result is the blocking call itself, the inner one is the stop
  // that ran inside it.
  if (!stopped) co_return std::unexpected(report_command_error(AppError::runtime(std::string(kStopStepFaultText))));
  if (!*stopped) co_return std::unexpected(report_command_error(std::move(*stopped).error()));
  co_return std::move(**stopped);
}

}  // namespace brimvale::app
