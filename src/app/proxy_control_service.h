#pragma once
// The proxy-control service: the one published state snapshot of the proxy, the counter that numbers
// every change of it, the busy label while an operation runs, and the two permits that keep the
// operations and the background publications one at a time.
//
// Both permits are only ever tried: a second operation (or publication) is refused at once, nothing
// queues. `mutex_` guards the stored snapshot and is held only inside the bookkeeping calls below,
// never across a wait.
//
// Lock order, everywhere: the operation permit, then the configuration-change lock (the lease of
// the manual-operation guard), then the operation gate, then the profile records lock. A path may
// skip any of them but never takes one that comes earlier while it holds a later one.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/command_error.h"
#include "records/enums.h"
#include "records/proxy_control.h"
#include "records/runtime.h"
#include "util/lifecycle_word.h"
#include "util/result.h"

namespace brimvale::app {

class Application;

inline constexpr std::string_view kProxyOperationBusyText = "代理正在执行另一项操作，请等待结果。";
inline constexpr std::string_view kStopUnfinishedLabel = "关闭未完成";

// One step of a start or switch plan.
struct NetworkStep {
  enum class Kind : std::uint8_t { SetMode, CheckTun, StopCore, StartCore };
  Kind kind = Kind::SetMode;
  NetworkMode mode = NetworkMode::Manual;  // the target of SetMode; unused otherwise

  bool operator==(const NetworkStep&) const = default;
};

// A held permit; its end frees it.
class [[nodiscard]] PermitHold {
 public:
  explicit PermitHold(std::shared_ptr<std::atomic<bool>> taken) : taken_(std::move(taken)) {}
  PermitHold(PermitHold&&) noexcept = default;
  PermitHold& operator=(PermitHold&&) = delete;
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() {
    if (taken_) taken_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> taken_;
};

// A semaphore of one permit that is tried and never waited for.
class TriedPermit {
 public:
  [[nodiscard]] std::optional<PermitHold> try_take();

 private:
  std::shared_ptr<std::atomic<bool>> taken_ = std::make_shared<std::atomic<bool>>(false);
};

class ProxyControlService {
 public:
  // The stored snapshot starts as the "checking" one, both permits free.
  ProxyControlService();

  [[nodiscard]] TriedPermit& operation_lock() { return operation_lock_; }
  [[nodiscard]] TriedPermit& refresh_lock() { return refresh_lock_; }

  // Raises the serial, marks `label` busy and empties the detail; a copy of what is stored.
  ProxyControlSnapshot begin_operation(std::string_view label);
  // Stores `fresh` as the outcome of the operation `label` (a failure when `failure` is set): serial
  // raised, completed raised except for a refresh, the failure's text as detail, and for a failed stop
  // the "关闭未完成" marker. A copy of what is stored.
  ProxyControlSnapshot finish_operation(ProxyControlSnapshot fresh, std::string_view label, const CommandError* failure);
  // Stores `fresh` only when nothing began or ended since `captured` was taken and nothing is busy;
  // the failed-stop marker stays until a fresh read shows "closed". A copy of what it stored.
  std::optional<ProxyControlSnapshot> commit_refreshed(std::uint64_t captured, ProxyControlSnapshot fresh);

  // The serial to capture before a refresh, or none while an operation is busy.
  [[nodiscard]] std::optional<std::uint64_t> idle_serial();
  [[nodiscard]] ProxyControlSnapshot stored();

 private:
  TriedPermit operation_lock_;
  TriedPermit refresh_lock_;
  std::mutex mutex_;
  ProxyControlSnapshot snapshot_;
};

// "{title}：{description}" of the failure's user message.
[[nodiscard]] std::string failure_detail(const CommandError& error);

// The lifecycle word is open and held still over two loads; else the Io error
// "应用正在结束会话或会话状态已变化，请稍后重试".
[[nodiscard]] Result<void> ensure_session_current(const lifecycle::LifecycleWord& word = lifecycle::lifecycle_state_word());

using StepOutcome = std::expected<void, CommandError>;
using StopOutcome = std::expected<RuntimeStatus, CommandError>;

// The stop of the core with its state marks (`stop_core_and_notify`) on the blocking pool; every
// failure is reported.
[[nodiscard]] asio::awaitable<StopOutcome> stop_core_on_blocking_pool(Application& app, bool notify);

}  // namespace brimvale::app
