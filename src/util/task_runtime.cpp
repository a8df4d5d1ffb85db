#include "util/task_runtime.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace brimvale {

namespace {

constexpr std::size_t kMinWorkers = 2;
constexpr std::size_t kMaxDefaultWorkers = 4;

void run_worker(asio::io_context& io) {
  // Handlers of coroutines never throw (co_spawn captures), but a stray handler must not end a worker.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task runtime: handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task runtime: handler failed\n");
    }
  }
}

}  // namespace

// A pool that starts a thread only when a job finds no idle one, up to its limit. Threads stay for the
// runtime's life. Guarded by `mutex_`: `jobs_`, `idle_`, `stopping_` and `threads_`.
class TaskRuntime::BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;  // dropping the job destroys its waiter, which unwinds the waiting task
    jobs_.push_back(std::move(job));
    // An idle thread that was woken counts as idle until it takes its job, so a job is only sure of a
    // thread while the jobs waiting do not outnumber the idle threads.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { serve(); });
    } else {
      lock.unlock();
      wake_.notify_one();
    }
  }

  // Drops the jobs that have not started and waits for the running ones.
  void stop() {
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(jobs_);
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
    dropped.clear();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go before the thread counts as idle again
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::size_t TaskRuntimeOptions::default_worker_threads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp(cores, kMinWorkers, kMaxDefaultWorkers);
}

void TaskHandle::cancel() const {
  if (!signal_) return;
  // The signal belongs to the task's strand: emitting there cannot race the task's own handlers.
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

TaskRuntime::TaskRuntime(TaskRuntimeOptions options)
    : io_(std::make_unique<Context>()),
      pool_(std::make_unique<BlockingPool>(options.max_blocking_threads)) {
  work_.emplace(io_->get_executor());
  const std::size_t count = std::max<std::size_t>(1, options.worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([io = io_.get()] { run_worker(*io); });
}

TaskRuntime::~TaskRuntime() {
  stop();
  io_.reset();
}

asio::any_io_executor TaskRuntime::task_executor() { return asio::make_strand(*io_); }

bool TaskRuntime::on_worker_thread() const { return io_->get_executor().running_in_this_thread(); }

bool TaskRuntime::stopped() const { return stopped_.load(); }

void TaskRuntime::stop() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // With no worker left, the results of bodies still running only queue up.
  pool_->stop();
  io_->destroy_suspended_tasks();
}

void TaskRuntime::submit_blocking(Job job) { pool_->submit(std::move(job)); }

void TaskRuntime::report_task_fault(const std::exception_ptr& fault) {
  if (!fault) return;
  try {
    std::rethrow_exception(fault);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // the task was cancelled and unwound
    std::fprintf(stderr, "task ended by an error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended by an error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended by an unknown error\n");
  }
}

void TaskRuntime::refuse_wait_on_worker() {
  std::fputs("task runtime: block_on called on a worker thread\n", stderr);
  std::abort();
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

}  // namespace brimvale
