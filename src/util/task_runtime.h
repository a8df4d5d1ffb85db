#pragma once
// The asynchronous task runtime: C++20 coroutines on a few worker threads, and a separate pool for
// blocking work (files, processes, HTTP).
//
// Threading model: every task runs on a strand of its own over the shared io_context, so the handlers of
// one task (its timers, its blocking results, its cancellation) never run at the same time. Worker
// threads never block: waits are timers or cancellable waits, and blocking bodies go to the blocking
// pool, which grows on demand up to its limit. A blocking body is never interrupted; a waiter that is
// cancelled leaves at once and the body's result is dropped when it arrives.
//
// g++ 12 miscompiles three shapes of `co_await`: a lambda or brace-initialised temporary inside the
// awaited expression is destroyed twice, `if (!co_await f())` crashes, and a statement expression
// holding `co_await` (CO_TRY(co_await f())) does not compile. Bind every awaited value to a local:
//   auto body = [path] { return read_file(path); };
//   auto text = co_await runtime.run_blocking(std::move(body));
//   if (!text) ...

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale {

// The value a finished computation of type T hands back: T itself, or an empty marker for void.
template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct TaskRuntimeOptions {
  // Worker threads of the io_context; two keep the runtime responsive on a two-core machine.
  std::size_t worker_threads = default_worker_threads();
  // Upper bound of blocking-pool threads; further bodies queue until a thread is free.
  std::size_t max_blocking_threads = 64;

  static std::size_t default_worker_threads();
};

// Cancels one spawned task from any thread. Cancellation ends the task's current wait (a timer, a
// blocking result, a lock wait) and makes its next `co_await` of a coroutine throw, so the task unwinds
// and its guards and leases are released. Must not outlive the runtime that made it.
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel() const;

 private:
  friend class TaskRuntime;
  TaskHandle(asio::any_io_executor strand, std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}

  asio::any_io_executor strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(TaskRuntimeOptions options = {});
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // A fresh strand for one task, for callers that `co_spawn` with their own completion token.
  [[nodiscard]] asio::any_io_executor task_executor();

  // Starts `task` detached on a strand of its own. An exception that ends it (other than the abort of a
  // cancellation) is written to the error stream; it never reaches a worker thread.
  template <typename T>
  TaskHandle spawn(asio::awaitable<T> task);

  // Runs `task` to completion from a thread that is not a worker of this runtime (tests, the shutdown
  // path) and returns its value; empty when the task ended by an exception or the runtime stopped
  // before it finished.
  template <typename T>
  std::optional<ValueOf<T>> block_on(asio::awaitable<T> task);

  // Runs `body` on the blocking pool and resumes the caller with its value. Empty when the body threw or
  // the caller was cancelled before the value arrived; the body itself always runs to its end.
  template <typename F>
  asio::awaitable<std::optional<ValueOf<std::invoke_result_t<F&>>>> run_blocking(F body);

  [[nodiscard]] bool on_worker_thread() const;

  // Ends the workers and the blocking pool, waiting for blocking bodies that are running, then destroys
  // the frames of the tasks still suspended without resuming them, in this thread, so they release what
  // they hold while the objects they refer to still live. Call from a thread outside the runtime, before
  // what the tasks use goes away. Idempotent.
  void stop();

 private:
  using Job = std::move_only_function<void()>;
  class BlockingPool;

  template <typename R, typename Handler, typename F>
  void start_blocking(Handler handler, F body);

  void submit_blocking(Job job);
  [[nodiscard]] bool stopped() const;
  static void report_task_fault(const std::exception_ptr& fault);
  // Waiting for a task on a worker would take that worker away from the tasks it waits for.
  [[noreturn]] static void refuse_wait_on_worker();

  // The io_context, with the step that destroys the suspended tasks' frames once no worker runs.
  class Context : public asio::io_context {
   public:
    void destroy_suspended_tasks() { shutdown(); }
  };

  std::unique_ptr<Context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> pool_;
  std::atomic<bool> stopped_{false};
};

// Waits `duration` on the runtime's timer. True when the full time passed, false when the wait was
// cancelled (it then returns at once). Never blocks a thread.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

// Races `task` against a timer: its value, or empty when `limit` passed first (the task is then
// cancelled and its result dropped).
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> with_timeout(asio::awaitable<T> task,
                                                       std::chrono::steady_clock::duration limit);

// ---- implementation of the templates ----

namespace detail {

// Awaits `task` and hands its value to `deliver`; lets co_spawn carry results that have no default value.
template <typename T, typename Deliver>
asio::awaitable<void> await_into(asio::awaitable<T> task, Deliver deliver) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    deliver(std::monostate{});
  } else {
    deliver(co_await std::move(task));
  }
}

}  // namespace detail

template <typename T>
TaskHandle TaskRuntime::spawn(asio::awaitable<T> task) {
  auto strand = task_executor();
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, detail::await_into(std::move(task), [](auto&&) {}),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [signal](std::exception_ptr fault) { report_task_fault(fault); }));
  return TaskHandle(std::move(strand), std::move(signal));
}

template <typename T>
std::optional<ValueOf<T>> TaskRuntime::block_on(asio::awaitable<T> task) {
  if (on_worker_thread()) refuse_wait_on_worker();
  if (stopped()) return std::nullopt;
  using Promise = std::promise<std::optional<ValueOf<T>>>;
  auto done = std::make_shared<Promise>();
  auto finished = done->get_future();
  asio::co_spawn(task_executor(),
                 detail::await_into(std::move(task), [done](ValueOf<T> value) { done->set_value(std::move(value)); }),
                 [done](std::exception_ptr fault) {
                   if (fault) done->set_value(std::nullopt);
                 });
  try {
    return finished.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the runtime was stopped with the task still suspended
  }
}

template <typename F>
asio::awaitable<std::optional<ValueOf<std::invoke_result_t<F&>>>> TaskRuntime::run_blocking(F body) {
  using R = ValueOf<std::invoke_result_t<F&>>;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [this](auto handler, F job) { start_blocking<R>(std::move(handler), std::move(job)); }, asio::use_awaitable,
      std::move(body));
}

template <typename R, typename Handler, typename F>
void TaskRuntime::start_blocking(Handler handler, F body) {
  // Both the body's completion and a cancellation are delivered on the waiter's own executor (its
  // strand), so `done` needs no lock: whichever comes first resumes the waiter, the other does nothing.
  struct Waiter {
    Handler handler;
    asio::cancellation_slot slot;
    bool done = false;

    void finish(std::optional<R> value) {
      if (done) return;
      done = true;
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(value));
    }
  };
  auto executor = asio::get_associated_executor(handler, io_->get_executor());
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler), slot});
  if (slot.is_connected()) {
    // Weak, so that a body dropped by a stopping pool takes the waiter (and its frame) with it.
    slot.assign([weak = std::weak_ptr<Waiter>(waiter), executor](asio::cancellation_type) {
      if (auto held = weak.lock()) asio::post(executor, [held] { held->finish(std::nullopt); });
    });
  }
  auto work = asio::make_work_guard(executor);
  submit_blocking([waiter, work = std::move(work), body = std::move(body)]() mutable {
    std::optional<R> value;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
        value.emplace();
      } else {
        value.emplace(body());
      }
    } catch (...) {
      value.reset();  // a body that throws delivers no value
    }
    asio::post(work.get_executor(), [waiter, value = std::move(value)]() mutable { waiter->finish(std::move(value)); });
  });
}

template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> with_timeout(asio::awaitable<T> task,
                                                       std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(task) || sleep_for(limit));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace brimvale
