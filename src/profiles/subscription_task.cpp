/*
 * Keeps the state of subscription tasks and the registry that holds them. A change is made under
 * the task's lock, which also raises its sequence number; the copy taken there is logged and sent
 * to the listener after the lock is released. Once a phase is final, later changes are ignored.
 * Cancelling and entering the save phase decide under the same lock, so one of them wins and the
 * other is refused. A failing command finishes its task first and then builds the user's error
 * from the finished state.
 */
#include "profiles/subscription_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "config/rule_injection.h"
#include "records/subscription_failure.h"
#include "storage/app_log.h"

namespace brimvale::profiles {
namespace {

// In the order of SubscriptionTaskPhase.
constexpr std::string_view kPhaseMessages[] = {
    "正在准备订阅任务",
    "正在连接订阅服务",
    "正在下载订阅",
    "订阅请求暂未完成，正在有限重试",
    "订阅已下载，正在检查内容",
    "正在等待当前配置操作完成，订阅内容已暂存",
    "正在执行 Mihomo 配置校验，首次可能需要准备规则资源",
    "正在保存配置，请等待完成",
    "订阅任务已完成",
    "订阅任务未完成",
    "已取消订阅任务，原有配置未改变",
};
// The messages are looked up by the phase's number, so a phase added without its message has to
// fail here rather than read past the table.
static_assert(std::size(kPhaseMessages) == static_cast<std::size_t>(SubscriptionTaskPhase::Cancelled) + 1);

constexpr std::string_view kInvalidInputMessage = "请检查订阅地址与下载路径设置：远程订阅需使用 HTTPS，本地代理端口需有效。";
constexpr std::string_view kNotFoundMessage = "订阅或本地版本已变化，请刷新列表后重试。";
constexpr std::string_view kConflictMessage = "配置状态正在变化，订阅未提交。请稍后重试；原有配置已保留。";
constexpr std::string_view kConfigMessage = "订阅已下载，但配置校验未通过。请使用服务商的 Clash / Mihomo 格式；原有配置未改变。";
constexpr std::string_view kValidationRuntimeMessage =
    "订阅已下载，但 Mihomo 校验未完成。请检查规则资源下载及本地核心；原有配置未改变。";
constexpr std::string_view kOtherFailureMessage = "订阅提交未完成，请检查本地存储或核心状态后重试。";

// The message of a task that failed without a cancel request, by its failure and the phase it was in.
std::string failed_task_message(const AppError& failure, SubscriptionTaskPhase phase) {
  using K = AppError::Kind;
  // Kinds that leave the switch through `break` share the general message at the end. A Runtime
  // failure gets the validation text only if the task was validating when it failed.
  switch (failure.kind) {
    case K::InvalidInput: return std::string(kInvalidInputMessage);
    case K::NotFound: return std::string(kNotFoundMessage);
    case K::Conflict: return std::string(kConflictMessage);
    case K::Subscription: {
      const auto explanation = explain_subscription_failure(failure.text);
      return fmt::format("{}。{}", explanation.title, explanation.advice);
    }
    // A saved rule the subscription has no target for is the rule's fault, and its text names the rule.
    case K::Config:
      if (routing::names_missing_user_rule_target(failure.text)) return failure.text;
      return std::string(kConfigMessage);
    case K::Runtime:
      if (phase == SubscriptionTaskPhase::Validating) return std::string(kValidationRuntimeMessage);
      break;
    case K::TunStartup:
    case K::Startup:
    case K::Io:
    case K::Update:
    case K::NetworkPreflight:
    case K::Platform: break;
  }
  return std::string(kOtherFailureMessage);
}

// Quotes mark text values in the log line: a status prints as Some(200), an error code as
// Some("..."), and a missing value as None in both forms.
std::string some_or_none(const std::optional<std::string>& value, bool quoted) {
  if (!value) return "None";
  return quoted ? fmt::format("Some(\"{}\")", *value) : fmt::format("Some({})", *value);
}

// A cancelled task logs at Info, like ordinary progress, since the user asked for it.
storage::AppLogLevel log_level(SubscriptionTaskPhase phase) {
  if (phase == SubscriptionTaskPhase::Failed) return storage::AppLogLevel::Error;
  if (phase == SubscriptionTaskPhase::Retrying) return storage::AppLogLevel::Warn;
  return storage::AppLogLevel::Info;
}

std::string_view route_label(std::string_view path) {
  if (path == kRouteDirect) return "直连";
  if (path == kRouteLocalProxy) return "经指定本地代理";
  if (path == kRouteOwnCore) return "经 Brimvale 当前核心";
  return "尚未确定下载路径";
}

}  // namespace

SubscriptionTaskHandle::SubscriptionTaskHandle(SubscriptionTask initial, SubscriptionTaskEvents events)
    : started_at_(std::chrono::steady_clock::now()), events_(std::move(events)), state_(std::move(initial)) {}

void SubscriptionTaskHandle::mark_waiting() { set_subscription_task_phase(*this, SubscriptionTaskPhase::Waiting); }

asio::awaitable<void> SubscriptionTaskHandle::until_cancel_requested() { co_await cancellation_.wait(); }

// Takes no lock, so it can be called while the task's mutex is held, as the functions below do.
// The steady clock keeps it unaffected by changes to the system time.
std::uint64_t SubscriptionTaskHandle::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_at_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Callers release the task's lock first, so a listener may take a snapshot of the task from inside
// its callback.
void SubscriptionTaskHandle::publish(const SubscriptionTask& snapshot) const {
  storage::append_app_log(log_level(snapshot.phase), storage::AppLogSource::SubscriptionTask,
                          subscription_task_log_line(snapshot));
  if (events_) events_(snapshot);
}

Result<SubscriptionTaskRef> TaskManager::register_task(std::optional<Uuid> id, std::string_view operation,
                                                       std::optional<Uuid> profile_id, SubscriptionTaskEvents events) {
  const Uuid task_id = id.value_or(Uuid::generate_v4());
  // Held from the id check to the insertion, so two registrations cannot both pass the checks. The
  // scan takes each task's own lock inside this one; code holding a task's lock must therefore not
  // call the manager.
  const std::lock_guard lock(mutex_);
  if (tasks_.contains(task_id)) return fail(AppError::conflict(std::string(kTaskIdInUseText)));

  std::optional<std::map<Uuid, SubscriptionTaskRef>::iterator> earliest_finished;
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    const SubscriptionTask snapshot = subscription_task_snapshot(*it->second);
    if (!is_final_phase(snapshot.phase)) {
      // Two missing profile ids compare equal, so a second unfinished task with the same operation
      // and no profile is refused as well.
      if (snapshot.operation == operation && snapshot.profile_id == profile_id) {
        return fail(AppError::conflict(std::string(kTaskAlreadyRunningText)));
      }
      continue;
    }
    // Among the finished tasks, the one that started first is chosen; the time it finished plays
    // no part.
    if (!earliest_finished || it->second->started_at() < (*earliest_finished)->second->started_at()) {
      earliest_finished = it;
    }
  }
  // Room is made only when the registry is full, and only by dropping a finished task. If all are
  // still running, the new one is refused.
  if (tasks_.size() >= kMaxSubscriptionTasks) {
    if (!earliest_finished) return fail(AppError::conflict(std::string(kTooManyTasksText)));
    // This drops the registry's reference; whoever still holds the task can go on using it, though
    // `find` no longer returns it.
    tasks_.erase(*earliest_finished);
  }

  SubscriptionTask initial;
  initial.id = task_id;
  initial.operation = std::string(operation);
  initial.profile_id = profile_id;
  initial.message = std::string(subscription_task_phase_message(SubscriptionTaskPhase::Preparing));
  auto task = std::make_shared<SubscriptionTaskHandle>(std::move(initial), std::move(events));
  tasks_.emplace(task_id, task);
  return task;
}

SubscriptionTaskRef TaskManager::find(const Uuid& id) const {
  const std::lock_guard lock(mutex_);
  const auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

SubscriptionTask subscription_task_snapshot(const SubscriptionTaskHandle& task) {
  const std::lock_guard lock(task.mutex_);
  SubscriptionTask snapshot = task.state_;
  // A running task reports its time as of now, while a finished one keeps the time stored when it
  // ended.
  if (!is_final_phase(snapshot.phase)) snapshot.elapsed_ms = task.elapsed_ms();
  return snapshot;
}

// The callback runs with the task's lock held, so it should edit the state it is given and not
// call functions that lock the task again.
void change_subscription_task(SubscriptionTaskHandle& task, const std::function<void(SubscriptionTask&)>& change) {
  SubscriptionTask snapshot;
  {
    const std::lock_guard lock(task.mutex_);
    if (is_final_phase(task.state_.phase)) return;
    change(task.state_);
    // Publishing happens outside the lock, so two threads may deliver their copies in either
    // order; the higher sequence number is the later state.
    task.state_.sequence += 1;
    task.state_.elapsed_ms = task.elapsed_ms();
    snapshot = task.state_;
  }
  task.publish(snapshot);
}

void set_subscription_task_phase(SubscriptionTaskHandle& task, SubscriptionTaskPhase phase) {
  change_subscription_task(task, [phase](SubscriptionTask& state) {
    state.phase = phase;
    state.message = std::string(subscription_task_phase_message(phase));
  });
}

void begin_subscription_task_attempt(SubscriptionTaskHandle& task) {
  change_subscription_task(task, [](SubscriptionTask& state) {
    state.phase = SubscriptionTaskPhase::Connecting;
    state.message = std::string(subscription_task_phase_message(SubscriptionTaskPhase::Connecting));
    // Stops at 255 instead of wrapping to 0. The status, wait hint and byte count are cleared so
    // that a retry does not show figures from the attempt before.
    if (state.attempt < UINT8_MAX) state.attempt += 1;
    state.http_status.reset();
    state.retry_after_seconds.reset();
    state.bytes = 0;
  });
}

void set_subscription_task_path(SubscriptionTaskHandle& task, std::string_view path) {
  change_subscription_task(task, [path](SubscriptionTask& state) { state.path = std::string(path); });
}

void set_subscription_task_http_status(SubscriptionTaskHandle& task, std::uint16_t status) {
  change_subscription_task(task, [status](SubscriptionTask& state) { state.http_status = status; });
}

void set_subscription_task_retry_after(SubscriptionTaskHandle& task, std::uint64_t seconds) {
  change_subscription_task(task, [seconds](SubscriptionTask& state) { state.retry_after_seconds = seconds; });
}

void set_subscription_task_bytes(SubscriptionTaskHandle& task, std::uint64_t bytes) {
  change_subscription_task(task, [bytes](SubscriptionTask& state) { state.bytes = bytes; });
}

void finish_subscription_task(SubscriptionTaskHandle& task, const std::optional<AppError>& failure) {
  const bool cancelled = task.cancel_requested();
  SubscriptionTask snapshot;
  {
    const std::lock_guard lock(task.mutex_);
    // Noted before the state is changed, because the failure message depends on the phase the task
    // was in when it failed.
    const SubscriptionTaskPhase phase_before = task.state_.phase;
    // The qualified name picks the function on the plain record, not this one. When it returns
    // false, nothing is published.
    if (!brimvale::finish_subscription_task(task.state_, failure, cancelled, task.elapsed_ms())) return;
    if (failure && !cancelled) task.state_.message = failed_task_message(*failure, phase_before);
    snapshot = task.state_;
  }
  task.publish(snapshot);
}

bool request_subscription_task_cancel(SubscriptionTaskHandle& task) {
  {
    const std::lock_guard lock(task.mutex_);
    // Refused once the save phase has begun, after the task has ended, and for a second request,
    // since the first one clears `can_cancel`.
    if (!task.state_.can_cancel || is_final_phase(task.state_.phase)) return false;
    task.cancel_requested_ = true;
    task.state_.can_cancel = false;
    task.state_.sequence += 1;
    task.state_.message = std::string(kTaskCancellingMessage);
  }
  // The notice keeps its own lock; waking outside the task's lock keeps the waiters' handlers off it.
  task.cancellation_.request();
  return true;
}

AppError subscription_task_cancelled_error() { return AppError::subscription(std::string(kTaskCancelledText)); }

Result<void> ensure_subscription_task_not_cancelled(const SubscriptionTaskHandle& task) {
  if (task.cancel_requested()) return fail(subscription_task_cancelled_error());
  return {};
}

// Does no work of its own: it completes once cancellation is requested.
asio::awaitable<void> poll_unless_subscription_task_cancelled(SubscriptionTaskHandle& task) {
  co_await task.cancellation().wait();
}

Result<void> enter_subscription_save_phase(SubscriptionTaskHandle& task) {
  {
    const std::lock_guard lock(task.mutex_);
    // Testing the request and clearing `can_cancel` under one lock leaves no gap: a cancel either
    // came first and fails this call, or is refused from here on.
    if (task.cancel_requested_) return fail(subscription_task_cancelled_error());
    task.state_.can_cancel = false;
  }
  // Done after the lock is released, because changing the phase takes the same lock. No cancel can
  // slip in between, as `can_cancel` is already false.
  set_subscription_task_phase(task, SubscriptionTaskPhase::Committing);
  return {};
}

std::string_view subscription_task_phase_message(SubscriptionTaskPhase phase) {
  return kPhaseMessages[static_cast<std::size_t>(phase)];
}

std::string subscription_task_log_line(const SubscriptionTask& task) {
  const auto status = task.http_status ? std::optional<std::string>(std::to_string(*task.http_status)) : std::nullopt;
  const auto failure_phase = task.failure_phase
                                 ? std::optional<std::string>(subscription_task_phase_log_name(*task.failure_phase))
                                 : std::nullopt;
  return fmt::format(
      "subscription task={} operation={} phase={} path={} attempt={} status={} bytes={} elapsed_ms={} code={} "
      "failure_phase={} cause={}",
      task.id.to_string(), task.operation, subscription_task_phase_log_name(task.phase), task.path, task.attempt,
      some_or_none(status, false), task.bytes, task.elapsed_ms, some_or_none(task.error_code, true),
      some_or_none(failure_phase, false), some_or_none(task.error_kind, true));
}

CommandError fail_subscription_task_command(SubscriptionTaskHandle& task, const AppError& failure) {
  // Comes first, so the snapshot below holds the final message, the failure phase and a fixed
  // duration.
  finish_subscription_task(task, failure);
  CommandError error = to_command_error(failure);
  const SubscriptionTask snapshot = subscription_task_snapshot(task);
  // The division drops the remainder: 2999 ms is shown as 2 seconds.
  std::string summary = fmt::format("{} 路径：{}；已请求 {} 次，耗时 {} 秒。", snapshot.message, route_label(snapshot.path),
                                    snapshot.attempt, snapshot.elapsed_ms / 1000);
  if (snapshot.retry_after_seconds) summary += fmt::format(" 服务商建议等待 {} 秒后再试。", *snapshot.retry_after_seconds);

  const bool cancelled = task.cancel_requested();
  const auto failure_phase = snapshot.failure_phase
                                 ? fmt::format("Some({})", subscription_task_phase_log_name(*snapshot.failure_phase))
                                 : std::string("None");
  error.user_message = UserMessage{
      .title = cancelled ? "订阅任务已取消" : "订阅任务未完成",
      .description = summary,
      .action = std::string(kSubscriptionsAction),
      .details = fmt::format("任务 {}；阶段 {}；{}", snapshot.id.to_string(), failure_phase, summary),
  };
  // Moved last, as the description and the details above are both built from the summary.
  error.message = std::move(summary);
  // Other failures keep the value to_command_error gave them.
  if (cancelled) error.retryable = false;
  return error;
}

// True for tabs and line breaks too, and false for empty text. It looks at bytes and does not
// check that the text is valid UTF-8.
bool contains_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      // C2 85 is caught, while C2 A0, the no-break space, passes. The bound tested above keeps a
      // C2 at the very end from reading past the text.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    // One byte at a time is enough: the bytes of longer UTF-8 characters are all 0x80 or higher,
    // so they cannot match the ASCII test.
    ++i;
  }
  return false;
}

}  // namespace brimvale::profiles
