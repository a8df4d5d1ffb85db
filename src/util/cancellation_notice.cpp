/*
 * Wakes waiting coroutines by cancelling timers set to the farthest possible expiry. Each waiter
 * registers its timer under the mutex; the first request takes the whole list under that mutex and
 * posts the cancellations.
 */
#include "util/cancellation_notice.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace brimvale {

bool CancellationNotice::request() {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    if (requested_.exchange(true)) return false;
    woken.swap(waiters_);
  }
  // A timer belongs to its waiter's executor; cancelling it there keeps this thread off the waiter's
  // handlers.
  for (auto& timer : woken) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  return true;
}

asio::awaitable<void> CancellationNotice::wait() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // A request that locked first has already taken the list, so a timer added now would never be
    // cancelled by it.
    if (requested_.load()) co_return;
    waiters_.push_back(timer);
  }
  std::error_code woken;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
  std::lock_guard lock(mutex_);
  // Finds nothing after a request emptied the list; needed when the waiting task itself was
  // cancelled.
  std::erase(waiters_, timer);
}

}  // namespace brimvale
