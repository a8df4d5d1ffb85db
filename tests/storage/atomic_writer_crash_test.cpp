// A writer killed at any instant must leave the target readable and whole: a reader looping beside it
// never finds the document missing or torn.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "storage/atomic_writer.h"
#include "storage/document_reader.h"
#include "support/scratch_folder.h"

namespace brimvale::storage {
namespace {

constexpr std::size_t kPayloadBytes = 512;
constexpr int kIterations = 200;
constexpr auto kLongestRun = std::chrono::microseconds(6000);

std::string generation(std::uint64_t number) {
  return fmt::format("gen={:016}\n{}\nend\n", number, std::string(kPayloadBytes, static_cast<char>('a' + number % 26)));
}

// The generation a document holds, or nothing when it is not one whole generation.
std::optional<std::uint64_t> whole_generation(const std::string& bytes) {
  constexpr std::size_t kHeader = 4 + 16 + 1;
  if (bytes.size() != kHeader + kPayloadBytes + 5 || !bytes.starts_with("gen=")) return std::nullopt;
  std::uint64_t number = 0;
  if (std::sscanf(bytes.c_str(), "gen=%16lu", &number) != 1) return std::nullopt;
  if (bytes != generation(number)) return std::nullopt;
  return number;
}

[[noreturn]] void write_generations_forever(const std::filesystem::path& target) {
  platform::LinuxFileSystem fs;
  for (std::uint64_t number = 1;; ++number) {
    if (!write_file_atomically(fs, target, generation(number))) _exit(1);
  }
}

TEST(AtomicWriterCrash, ReaderNeverSeesTheTargetMissingOrTornWhileWritersAreKilled) {
  test::ScratchFolder scratch;
  const auto target = scratch / "state.json";
  platform::LinuxFileSystem fs;
  ASSERT_TRUE(write_file_atomically(fs, target, generation(0)).has_value());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> run_length(0, kLongestRun.count());

  std::uint64_t reads = 0;
  std::uint64_t last_seen = 0;
  int advanced = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_generations_forever(target);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(run_length(random));
    bool whole = true;
    do {
      const auto read = read_document(fs, target);
      ++reads;
      if (!read || !*read || !whole_generation(**read)) {
        whole = false;
        break;
      }
    } while (std::chrono::steady_clock::now() < deadline);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(whole) << "iteration " << iteration << ": the document was missing or torn";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in iteration " << iteration;

    const auto after = read_document(fs, target);
    ASSERT_TRUE(after && *after) << "iteration " << iteration << ": the document is gone after the kill";
    const auto number = whole_generation(**after);
    ASSERT_TRUE(number.has_value()) << "iteration " << iteration << ": the document is torn after the kill";
    if (*number != last_seen) ++advanced;
    last_seen = *number;
  }
  // The check means something only if the writers got to replace the document at all; a loaded
  // machine may let them do so rarely, so no rate is demanded.
  EXPECT_GT(advanced, 0) << reads << " reads";
}

}  // namespace
}  // namespace brimvale::storage
