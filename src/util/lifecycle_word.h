#pragma once
// The lifecycle word: one process-wide 64-bit value saying whether the application is open, preparing
// for the end of the session, installing an update or closing, with a generation that every change
// raises. Reads, the operation gate and core-process creation compare it before and after their work.
//
// Only the transitions below write it, each by compare-and-swap; everyone else reads it with plain
// atomic loads.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brimvale::lifecycle {

inline constexpr std::uint64_t kPreparing = 1;  // the session asked whether it may end
inline constexpr std::uint64_t kClosing = 2;    // the shutdown has begun; never cleared
inline constexpr std::uint64_t kUpdating = 4;   // an update installation holds the word
inline constexpr std::uint64_t kPhaseBits = kPreparing | kClosing | kUpdating;
inline constexpr std::uint64_t kGenerationStep = 8;

enum class Phase : std::uint8_t { Open, Preparing, Updating, Closing };

enum class Transition : std::uint8_t {
  SessionEndQuery,      // the session asks whether it may end
  SessionEnd,           // the session ends
  SessionEndCancelled,  // the end of the session is cancelled
  BeginShutdown,
  TakeForUpdate,        // an update installation takes the word
  ReturnFromUpdate,     // the update installation gives it back
};

// The phase a word reports: closing before preparing before updating, else open.
[[nodiscard]] Phase phase_of(std::uint64_t word);
[[nodiscard]] std::string_view phase_word(Phase phase);  // "open", "preparing", "updating", "closing"
[[nodiscard]] constexpr std::uint64_t generation_of(std::uint64_t word) { return word >> 3; }
[[nodiscard]] constexpr bool is_open(std::uint64_t word) { return (word & kPhaseBits) == 0; }

// The word after `transition` from `word`, or empty when its condition does not hold there.
[[nodiscard]] std::optional<std::uint64_t> next_word(Transition transition, std::uint64_t word);

enum class UpdateTake : std::uint8_t { Taken, NotOpen, Changed };

class LifecycleWord {
 public:
  LifecycleWord() = default;
  explicit LifecycleWord(std::uint64_t initial) : word_(initial) {}

  [[nodiscard]] std::uint64_t load() const { return word_.load(); }

  // Two loads in a row: the value when it is open and did not change between them.
  [[nodiscard]] std::optional<std::uint64_t> open_sample() const;

  // Applies `transition` by compare-and-swap, testing its condition again after a lost race. The new
  // word, or empty when the condition failed and nothing was written. The update take makes a single
  // attempt from a fresh load; an installer that must refuse a word changed since its own read uses
  // take_for_update.
  std::optional<std::uint64_t> apply(Transition transition);

  // The update take from `observed`, the value the installer read: refused when `observed` has a phase
  // bit, and when the word is no longer `observed` (no retry).
  UpdateTake take_for_update(std::uint64_t observed);

  // Tests only: a test program runs many applications one after another in one process, and one that
  // closed must not leave the next closed. Clears every phase and raises the generation, as a transition
  // does, so nothing that sampled the old word takes the new one for it.
  void reopen_for_test() { word_.store((word_.load() & ~kPhaseBits) + kGenerationStep); }

 private:
  std::atomic<std::uint64_t> word_{0};
};

// The one word of the process.
[[nodiscard]] LifecycleWord& lifecycle_state_word();

}  // namespace brimvale::lifecycle
