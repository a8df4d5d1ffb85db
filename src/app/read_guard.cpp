/*
 * Hands out a fixed number of read permits to coroutines and queues those that find none free.
 * acquire takes a free permit or queues a waiter whose timer runs to the deadline; give_back and
 * close set a flag on a waiter under the mutex, then post a cancel of its timer. Back in acquire
 * the flags, not the timer's error code, decide the outcome. A ReadPermit shares ownership of its
 * pool, so the pool outlives the permits it gave out.
 */
#include "app/read_guard.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>

namespace brimvale::app {

namespace {

Unexpected runtime_failure(std::string_view text) { return fail(AppError::runtime(std::string(text))); }

}  // namespace

ReadPermit& ReadPermit::operator=(ReadPermit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

ReadPermit::~ReadPermit() { release(); }

void ReadPermit::release() {
  // A moved-from permit has a null pool_, so a permit that changed owners is given back just once.
  if (!pool_) return;
  pool_->give_back();
  pool_.reset();
}

asio::awaitable<Result<ReadPermit>> ReadPermitPool::acquire(std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  auto waiter = std::make_shared<Waiter>(Waiter{timer});
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return runtime_failure(kReadStoppedText);
    // Only an empty queue may take a free permit at once, so a newcomer never overtakes a waiter.
    if (waiters_.empty() && available_ > 0) {
      --available_;
      co_return ReadPermit(shared_from_this());
    }
    waiters_.push_back(waiter);
  }

  std::error_code ended;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));

  std::lock_guard lock(mutex_);
  // A permit handed over while the timer ran out still belongs to this waiter.
  if (waiter->granted) co_return ReadPermit(shared_from_this());
  // After a refusal, close has already emptied the queue and this finds nothing; after a timeout
  // or a cancellation it keeps give_back from handing a permit to a waiter that has left.
  std::erase(waiters_, waiter);
  if (waiter->refused) co_return runtime_failure(kReadStoppedText);
  if (std::chrono::steady_clock::now() >= deadline) co_return runtime_failure(kReadBusyText);
  co_return runtime_failure(kReadInterruptedText);  // the waiting task was cancelled
}

void ReadPermitPool::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    // available_ stays untouched on a handover: with four permits out and one waiter it is 0
    // before and after, so no newcomer can take the permit in between.
    next->granted = true;
  }
  // The timer belongs to its waiter's executor; cancelling it there keeps this thread off its handlers.
  asio::post(next->timer->get_executor(), [timer = next->timer] { timer->cancel(); });
}

void ReadPermitPool::close() {
  std::deque<std::shared_ptr<Waiter>> refused;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    refused.swap(waiters_);
    for (auto& waiter : refused) waiter->refused = true;
  }
  for (auto& waiter : refused) {
    asio::post(waiter->timer->get_executor(), [timer = waiter->timer] { timer->cancel(); });
  }
}

std::size_t ReadPermitPool::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

ReadGuard::ReadGuard(TaskRuntime& runtime, ReadGuardLimits limits, lifecycle::LifecycleWord& word)
    : runtime_(runtime),
      limits_(limits),
      word_(word),
      permits_(std::make_shared<ReadPermitPool>(limits.permits)) {}

CommandError ReadGuard::lifecycle_refusal() const {
  return to_command_error(AppError::conflict(std::string(kReadLifecycleConflictText)));
}

CommandError ReadGuard::runtime_refusal(std::string_view text) {
  return to_command_error(AppError::runtime(std::string(text)));
}

}  // namespace brimvale::app
