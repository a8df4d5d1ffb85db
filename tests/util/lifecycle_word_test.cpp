/*
 * Checks a 64-bit word that carries a generation count and the phase bits for preparing, updating
 * and closing. A transition that applies changes the bits and raises the generation by one; a
 * refused one leaves the whole word alone. The table tests the pure next_word and
 * LifecycleWord::apply on the same rows, and later tests use the generation to notice a word that
 * changed and came back. The last tests run threads against one word and look at the word shared
 * by the process.
 */
#include "util/lifecycle_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace brimvale::lifecycle {
namespace {

// Builds the generation part of a word; phase bits are then or-ed in, so gen(2) | kPreparing |
// kUpdating is generation two with two bits set.
constexpr std::uint64_t gen(std::uint64_t generation) { return generation * kGenerationStep; }

struct TransitionCase {
  Transition transition;
  std::uint64_t before;
  std::optional<std::uint64_t> after;  // empty: the condition fails and nothing is written
};

TEST(LifecycleWord, TransitionsFollowTheirTable) {
  // Bits are independent: a query on gen(1) | kUpdating adds kPreparing, keeps kUpdating and moves
  // to generation two. None of the six transitions accepts a word with kClosing set, so closing is
  // final.
  const TransitionCase cases[] = {
      // the session asks whether it may end
      {Transition::SessionEndQuery, 0, gen(1) | kPreparing},
      {Transition::SessionEndQuery, gen(1) | kUpdating, gen(2) | kPreparing | kUpdating},
      {Transition::SessionEndQuery, gen(1) | kPreparing, std::nullopt},
      {Transition::SessionEndQuery, gen(1) | kClosing, std::nullopt},
      // the session ends: a set preparing bit stays
      {Transition::SessionEnd, 0, gen(1) | kClosing},
      {Transition::SessionEnd, gen(1) | kPreparing, gen(2) | kClosing | kPreparing},
      {Transition::SessionEnd, gen(3) | kClosing, std::nullopt},
      // the end is cancelled: back to what it was before, one generation on
      {Transition::SessionEndCancelled, gen(1) | kPreparing, gen(2)},
      {Transition::SessionEndCancelled, gen(2) | kPreparing | kUpdating, gen(3) | kUpdating},
      {Transition::SessionEndCancelled, 0, std::nullopt},
      {Transition::SessionEndCancelled, gen(2) | kClosing | kPreparing, std::nullopt},
      // the shutdown
      {Transition::BeginShutdown, 0, gen(1) | kClosing},
      {Transition::BeginShutdown, gen(1) | kPreparing, gen(2) | kClosing | kPreparing},
      {Transition::BeginShutdown, gen(1) | kUpdating, gen(2) | kClosing | kUpdating},
      {Transition::BeginShutdown, gen(2) | kClosing, std::nullopt},
      // an update installation takes the word only when it is open
      {Transition::TakeForUpdate, 0, gen(1) | kUpdating},
      {Transition::TakeForUpdate, gen(2), gen(3) | kUpdating},
      {Transition::TakeForUpdate, gen(1) | kPreparing, std::nullopt},
      {Transition::TakeForUpdate, gen(1) | kUpdating, std::nullopt},
      {Transition::TakeForUpdate, gen(1) | kClosing, std::nullopt},
      // and gives it back, unless the shutdown began meanwhile
      {Transition::ReturnFromUpdate, gen(1) | kUpdating, gen(2)},
      {Transition::ReturnFromUpdate, gen(2) | kUpdating | kPreparing, gen(3) | kPreparing},
      {Transition::ReturnFromUpdate, gen(2) | kUpdating | kClosing, std::nullopt},
      {Transition::ReturnFromUpdate, gen(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transition " << static_cast<int>(c.transition) << " from " << c.before);
    EXPECT_EQ(next_word(c.transition, c.before), c.after);
    LifecycleWord word(c.before);
    EXPECT_EQ(word.apply(c.transition), c.after);
    // When the transition is refused, value_or falls back to the starting word, so a refusal may
    // not even raise the generation.
    EXPECT_EQ(word.load(), c.after.value_or(c.before));
  }
}

// Several bits can be set at once, for example when the session asks to end during an update, so
// the reported phase needs a fixed order of precedence.
TEST(LifecycleWord, PhaseReportsClosingBeforePreparingBeforeUpdating) {
  const std::pair<std::uint64_t, Phase> cases[] = {
      {0, Phase::Open},
      {gen(5), Phase::Open},
      {kPreparing, Phase::Preparing},
      {kUpdating, Phase::Updating},
      {kClosing, Phase::Closing},
      {kPreparing | kUpdating, Phase::Preparing},
      {kClosing | kPreparing, Phase::Closing},
      {kClosing | kUpdating, Phase::Closing},
      {kPhaseBits | gen(9), Phase::Closing},
  };
  for (const auto& [word, phase] : cases) EXPECT_EQ(phase_of(word), phase) << word;
  EXPECT_EQ(phase_word(Phase::Open), "open");
  EXPECT_EQ(phase_word(Phase::Preparing), "preparing");
  EXPECT_EQ(phase_word(Phase::Updating), "updating");
  EXPECT_EQ(phase_word(Phase::Closing), "closing");
}

TEST(LifecycleWord, UpdateTakeRefusesAWordThatChangedSinceTheInstallerReadIt) {
  LifecycleWord word;
  const std::uint64_t observed = word.load();
  ASSERT_TRUE(word.apply(Transition::SessionEndQuery));
  ASSERT_TRUE(word.apply(Transition::SessionEndCancelled));  // open again, two generations on
  // The word held 0 when it was read and holds gen(2) now. Both are open, so only the generation
  // shows that a session end was asked for and cancelled in between.
  EXPECT_EQ(word.take_for_update(observed), UpdateTake::Changed);
  EXPECT_EQ(word.load(), gen(2));

  EXPECT_EQ(word.take_for_update(word.load()), UpdateTake::Taken);
  EXPECT_EQ(word.load(), gen(3) | kUpdating);
  // The observed value matches this time, so the refusal comes from the kUpdating bit and is told
  // apart from Changed.
  EXPECT_EQ(word.take_for_update(word.load()), UpdateTake::NotOpen);
  EXPECT_EQ(word.load(), gen(3) | kUpdating);
}

TEST(LifecycleWord, OpenSampleIsEmptyWhileAPhaseBitIsSet) {
  LifecycleWord word(gen(4));
  EXPECT_EQ(word.open_sample(), gen(4));
  ASSERT_TRUE(word.apply(Transition::TakeForUpdate));
  EXPECT_EQ(word.open_sample(), std::nullopt);
  ASSERT_TRUE(word.apply(Transition::ReturnFromUpdate));
  // Taking the word made it generation five and giving it back made it six, so a sample from
  // before the update no longer matches.
  EXPECT_EQ(word.open_sample(), gen(6));
}

TEST(LifecycleWord, ConcurrentTransitionsEachRaiseTheGenerationExactlyOnce) {
  LifecycleWord word;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<std::uint64_t> applied = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&word, &applied, t] {
      // Seeding with the thread index repeats each thread's choices from run to run; only the
      // interleaving varies.
      std::mt19937 random(t);
      std::uint64_t mine = 0;
      for (int i = 0; i < kRounds; ++i) {
        bool done = false;
        // No case here closes the word, because every later transition would then be refused and
        // the threads would have nothing left to contend for.
        switch (random() % 4) {
          case 0:
            done = word.apply(Transition::SessionEndQuery).has_value();
            break;
          case 1:
            done = word.apply(Transition::SessionEndCancelled).has_value();
            break;
          case 2:
            // Another thread may move the word between load and take; the take then reports
            // Changed and is not counted.
            done = word.take_for_update(word.load()) == UpdateTake::Taken;
            break;
          default:
            done = word.apply(Transition::ReturnFromUpdate).has_value();
            break;
        }
        if (done) ++mine;
      }
      applied += mine;
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_GT(applied.load(), 0u);
  // A lost update or a double raise would make the generation differ from the number of
  // transitions that reported success.
  EXPECT_EQ(generation_of(word.load()), applied.load());
  EXPECT_EQ(word.load() & kClosing, 0u);

  const std::uint64_t before = word.load();
  // The threads may have left kPreparing or kUpdating set, so the expected word is derived from
  // the current one: the shutdown keeps those bits.
  EXPECT_EQ(word.apply(Transition::BeginShutdown), (before | kClosing) + kGenerationStep);
  EXPECT_EQ(word.apply(Transition::BeginShutdown), std::nullopt);
  EXPECT_EQ(generation_of(word.load()), applied.load() + 1);
}

TEST(LifecycleWord, TheProcessWordStartsOpen) {
  EXPECT_EQ(lifecycle_state_word().load() & kPhaseBits, 0u);
  EXPECT_EQ(&lifecycle_state_word(), &lifecycle_state_word());
}

}  // namespace
}  // namespace brimvale::lifecycle
