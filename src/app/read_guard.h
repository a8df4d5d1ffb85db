#pragma once
// The read guard: every read the page polls runs its body on the blocking pool, at most four at once
// in the whole process, and only while the application is plainly open. A read that waited too long
// for its turn or for its body gives up with a text telling the user that nothing was changed; the
// body itself is never stopped, and it keeps its permit until it returns, so a body that outlived its
// command still counts against the four.
//
// The lifecycle word is compared three times against the value W read when the read started: at the
// start, in the job before the body and after it. Any change of the word in between, even one that
// was undone again, raises its generation, so the read is refused rather than showing a view taken
// across a session end or an update.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "records/command_error.h"
#include "util/lifecycle_word.h"
#include "util/result.h"
#include "util/task_runtime.h"

namespace brimvale::app {

inline constexpr std::string_view kReadLifecycleConflictText = "应用正在结束会话或会话状态已变化，请稍后重试";
inline constexpr std::string_view kReadBusyText = "状态读取繁忙，请稍后刷新；未更改代理设置";
inline constexpr std::string_view kReadStoppedText = "状态读取已停止";
inline constexpr std::string_view kReadInterruptedText = "状态读取中断，请重新刷新";
inline constexpr std::string_view kReadTimeoutText = "状态读取超时，请稍后刷新；未更改代理设置";

struct ReadGuardLimits {
  std::size_t permits = 4;
  std::chrono::steady_clock::duration permit_wait = std::chrono::seconds(2);
  // Counted from the moment the job is handed to the blocking pool.
  std::chrono::steady_clock::duration body_limit = std::chrono::seconds(10);
};

// A read's outcome: its value, or the finished error the page receives.
template <typename T>
using ReadOutcome = std::expected<T, CommandError>;

class ReadPermitPool;

// One held permit. Move-only; its end gives the permit back (to the longest waiter first).
class [[nodiscard]] ReadPermit {
 public:
  ReadPermit(ReadPermit&& other) noexcept = default;
  ReadPermit& operator=(ReadPermit&& other) noexcept;
  ReadPermit(const ReadPermit&) = delete;
  ReadPermit& operator=(const ReadPermit&) = delete;
  ~ReadPermit();

 private:
  friend class ReadPermitPool;
  explicit ReadPermit(std::shared_ptr<ReadPermitPool> pool) : pool_(std::move(pool)) {}
  void release();

  std::shared_ptr<ReadPermitPool> pool_;
};

// An asynchronous counting semaphore that serves its waiters in arrival order. Waits are timers on
// each waiter's own executor, so no thread blocks. `mutex_` guards `available_`, `closed_` and
// `waiters_`.
class ReadPermitPool : public std::enable_shared_from_this<ReadPermitPool> {
 public:
  explicit ReadPermitPool(std::size_t permits) : available_(permits) {}

  // A permit within `wait`; else the Runtime kReadBusyText, kReadStoppedText once the pool is closed,
  // or kReadInterruptedText when the waiting task was cancelled.
  [[nodiscard]] asio::awaitable<Result<ReadPermit>> acquire(std::chrono::steady_clock::duration wait);

  // Refuses every waiter and every later request; permits still held are given back as usual.
  void close();

  [[nodiscard]] std::size_t available() const;

 private:
  friend class ReadPermit;
  struct Waiter {
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
    bool refused = false;
  };

  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class ReadGuard {
 public:
  explicit ReadGuard(TaskRuntime& runtime, ReadGuardLimits limits = {},
                     lifecycle::LifecycleWord& word = lifecycle::lifecycle_state_word());

  // Runs `body` (a callable returning ReadOutcome<T>) under the guard: the body's outcome unchanged,
  // or one of the guard's refusals made by to_command_error. The refusals are not logged.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> run(F body);

  // The pool refuses from now on with kReadStoppedText.
  void close() { permits_->close(); }
  [[nodiscard]] std::size_t free_permits() const { return permits_->available(); }

 private:
  [[nodiscard]] CommandError lifecycle_refusal() const;
  [[nodiscard]] static CommandError runtime_refusal(std::string_view text);

  TaskRuntime& runtime_;
  ReadGuardLimits limits_;
  lifecycle::LifecycleWord& word_;
  std::shared_ptr<ReadPermitPool> permits_;
};

// ---- implementation of the template ----

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> ReadGuard::run(F body) {
  using Outcome = std::invoke_result_t<F&>;
  const std::optional<std::uint64_t> observed = word_.open_sample();
  if (!observed) co_return std::unexpected(lifecycle_refusal());

  auto permit = co_await permits_->acquire(limits_.permit_wait);
  if (!permit) co_return std::unexpected(to_command_error(permit.error()));

  // The job owns the permit and W; it never touches the guard, which it may outlive in a test.
  auto job = [held = std::move(*permit), word = &word_, w = *observed, refusal = lifecycle_refusal(),
              body = std::move(body)]() mutable -> Outcome {
    const ReadPermit permit_of_job = std::move(held);  // given back when the job returns or unwinds
    if (word->load() != w) return std::unexpected(refusal);
    Outcome outcome = body();
    if (word->load() != w) return std::unexpected(refusal);
    return outcome;
  };
  auto blocking = runtime_.run_blocking(std::move(job));
  auto waited = co_await with_timeout(std::move(blocking), limits_.body_limit);
  if (!waited) co_return std::unexpected(runtime_refusal(kReadTimeoutText));
  if (!*waited) co_return std::unexpected(runtime_refusal(kReadInterruptedText));
  co_return std::move(**waited);
}

}  // namespace brimvale::app
