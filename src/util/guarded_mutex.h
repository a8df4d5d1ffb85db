#pragma once
// GuardedMutex<T>: a mutex that owns the value it protects and can be found damaged.
//
// Thread-safety contract:
// - The value is reachable only through a Guard, and at most one Guard exists at a time; taking
//   one blocks (lock) or refuses (try_lock) while another thread holds it.
// - A Guard must be released on the thread that took it and is never held across a wait, a
//   request, an event or a coroutine suspension.
// - When a holder's scope is left by an exception, the value may be half-changed. The mutex then
//   marks itself damaged for the rest of the process: every later lock and try_lock is refused
//   with LockFailure::Damaged, and each caller reports that in its own words. A scope left
//   normally, even one entered while another exception was already unwinding, damages nothing.
// - is_damaged() and damage_for_test() may be called from any thread at any time.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace brimvale {

enum class LockFailure : std::uint8_t {
  Damaged,  // a former holder unwound; the value is not to be trusted
  Busy,     // try_lock only: another holder has it now
};

template <typename T>
class GuardedMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->damaged_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class GuardedMutex;
    // Takes over a mutex that the caller has already locked.
    explicit Guard(GuardedMutex* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

    GuardedMutex* owner_;
    int exceptions_at_entry_;
  };

  template <typename... Args>
  explicit GuardedMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  GuardedMutex(const GuardedMutex&) = delete;
  GuardedMutex& operator=(const GuardedMutex&) = delete;

  // Waits for the value; refused at once when the mutex is damaged.
  [[nodiscard]] std::expected<Guard, LockFailure> lock() {
    if (is_damaged()) return std::unexpected(LockFailure::Damaged);
    mutex_.lock();
    return take_locked();
  }

  // Takes the value only when nobody holds it now.
  [[nodiscard]] std::expected<Guard, LockFailure> try_lock() {
    if (is_damaged()) return std::unexpected(LockFailure::Damaged);
    if (!mutex_.try_lock()) return std::unexpected(LockFailure::Busy);
    return take_locked();
  }

  [[nodiscard]] bool is_damaged() const { return damaged_.load(); }

  // Marks the mutex damaged as an unwinding holder would, so tests can reach the refusal paths.
  void damage_for_test() { damaged_.store(true); }

 private:
  // The holder before us may have unwound while we waited.
  std::expected<Guard, LockFailure> take_locked() {
    if (is_damaged()) {
      mutex_.unlock();
      return std::unexpected(LockFailure::Damaged);
    }
    return Guard(this);
  }

  std::mutex mutex_;
  std::atomic<bool> damaged_{false};
  T value_;
};

}  // namespace brimvale
