/*
 * Holds the rules for changing the lifecycle word and applies them atomically. Each transition has
 * a table row with a condition and a function giving the next word; callers reach both through one
 * lookup, and the word is swapped only if it still has the value the condition was tested on. No
 * rule accepts a word with the closing bit, so that phase is final for transitions.
 */
#include "util/lifecycle_word.h"

#include <array>

namespace brimvale::lifecycle {

namespace {

// `next` may be called only on a word that `allowed` accepted. From 0, TakeForUpdate gives 4 + 8 =
// 12, generation 1; ReturnFromUpdate then gives 8 + 8 = 16, generation 2. The word is open again
// but differs from the 0 sampled before.
struct Rule {
  Transition transition;
  bool (*allowed)(std::uint64_t word);
  std::uint64_t (*next)(std::uint64_t word);
};

// Every rule adds exactly one generation step, so the generation counts the transitions applied.
constexpr std::array<Rule, 6> kRules{{
    {Transition::SessionEndQuery,
     [](std::uint64_t w) { return (w & (kPreparing | kClosing)) == 0; },
     [](std::uint64_t w) { return (w | kPreparing) + kGenerationStep; }},
    {Transition::SessionEnd,
     [](std::uint64_t w) { return (w & kClosing) == 0; },
     [](std::uint64_t w) { return (w | kClosing) + kGenerationStep; }},
    {Transition::SessionEndCancelled,
     [](std::uint64_t w) { return (w & kPreparing) != 0 && (w & kClosing) == 0; },
     [](std::uint64_t w) { return (w & ~kPreparing) + kGenerationStep; }},
    {Transition::BeginShutdown,
     [](std::uint64_t w) { return (w & kClosing) == 0; },
     [](std::uint64_t w) { return (w | kClosing) + kGenerationStep; }},
    {Transition::TakeForUpdate,
     [](std::uint64_t w) { return is_open(w); },
     [](std::uint64_t w) { return (w | kUpdating) + kGenerationStep; }},
    {Transition::ReturnFromUpdate,
     [](std::uint64_t w) { return (w & kUpdating) != 0 && (w & kClosing) == 0; },
     [](std::uint64_t w) { return (w & ~kUpdating) + kGenerationStep; }},
}};

// The lookup below uses the enum value as the row index, so a row out of order would apply another
// transition's rule; this stops the build instead.
constexpr bool rules_follow_the_enum() {
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (static_cast<std::size_t>(kRules[i].transition) != i) return false;
  }
  return true;
}
static_assert(rules_follow_the_enum());

const Rule& rule_for(Transition transition) { return kRules[static_cast<std::size_t>(transition)]; }

}  // namespace

// Several bits can be set at once, so the order of tests matters. SessionEndQuery on an updating
// 12 gives 13 + 8 = 21, which reports preparing; cancelling gives 20 + 8 = 28, updating again.
Phase phase_of(std::uint64_t word) {
  if (word & kClosing) return Phase::Closing;
  if (word & kPreparing) return Phase::Preparing;
  if (word & kUpdating) return Phase::Updating;
  return Phase::Open;
}

std::string_view phase_word(Phase phase) {
  switch (phase) {
    case Phase::Open:
      return "open";
    case Phase::Preparing:
      return "preparing";
    case Phase::Updating:
      return "updating";
    case Phase::Closing:
      return "closing";
  }
  return "open";
}

std::optional<std::uint64_t> next_word(Transition transition, std::uint64_t word) {
  const Rule& rule = rule_for(transition);
  if (!rule.allowed(word)) return std::nullopt;
  return rule.next(word);
}

std::optional<std::uint64_t> LifecycleWord::open_sample() const {
  const std::uint64_t first = word_.load();
  if (!is_open(first) || word_.load() != first) return std::nullopt;
  return first;
}

std::optional<std::uint64_t> LifecycleWord::apply(Transition transition) {
  if (transition == Transition::TakeForUpdate) {
    const std::uint64_t observed = word_.load();
    if (take_for_update(observed) != UpdateTake::Taken) return std::nullopt;
    // Computed from `observed`, since another thread may have changed the word again after the
    // take.
    return rule_for(transition).next(observed);
  }
  std::uint64_t current = word_.load();
  for (;;) {
    const auto next = next_word(transition, current);
    if (!next) return std::nullopt;
    // A lost race reloads `current`, and the condition is tested again on the new value.
    if (word_.compare_exchange_weak(current, *next)) return next;
  }
}

UpdateTake LifecycleWord::take_for_update(std::uint64_t observed) {
  const auto next = next_word(Transition::TakeForUpdate, observed);
  if (!next) return UpdateTake::NotOpen;
  std::uint64_t expected = observed;
  // The strong form is needed because there is no retry: a weak swap may fail with the word
  // unchanged, which would be reported as Changed.
  return word_.compare_exchange_strong(expected, *next) ? UpdateTake::Taken : UpdateTake::Changed;
}

LifecycleWord& lifecycle_state_word() {
  static LifecycleWord word;
  return word;
}

}  // namespace brimvale::lifecycle
