#pragma once
// A one-way cancellation request that tasks can wait for: once requested it stays requested, and every
// task waiting on it wakes. The waits are timers on each waiter's own executor, so no thread blocks.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace brimvale {

class CancellationNotice {
 public:
  // Records the request and wakes every current waiter; true only for the first request.
  bool request();
  [[nodiscard]] bool requested() const { return requested_.load(); }

  // Completes once a request has been made (at once when it already was), or when the waiting task is
  // itself cancelled. The notice must outlive its waiters.
  asio::awaitable<void> wait();

 private:
  // Guards `waiters_` and makes "not yet requested, so wait" one step against `request`.
  std::mutex mutex_;
  std::atomic<bool> requested_{false};
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace brimvale
