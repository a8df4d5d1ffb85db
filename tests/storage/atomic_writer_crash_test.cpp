// A writer killed at any instant must leave the target readable and whole: a reader looping beside it
// never finds the document missing or torn.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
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
// How long a writer may take to finish its first write on a loaded machine before the test gives up.
constexpr auto kFirstWriteLimit = std::chrono::seconds(60);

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

// Writes generation after generation; one byte on `first_written` tells that the first one is in place.
[[noreturn]] void write_generations_forever(const std::filesystem::path& target, int first_written) {
  platform::LinuxFileSystem fs;
  for (std::uint64_t number = 1;; ++number) {
    if (!write_file_atomically(fs, target, generation(number))) _exit(1);
    if (first_written >= 0) {
      const char byte = 1;
      if (::write(first_written, &byte, 1) != 1) _exit(1);
      ::close(first_written);
      first_written = -1;
    }
  }
}

bool signalled(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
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
    int first_written[2];
    ASSERT_EQ(::pipe2(first_written, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(first_written[0]);
      write_generations_forever(target, first_written[1]);
    }
    ::close(first_written[1]);

    // The kill comes at a random moment after the writer's first completed write, however long a
    // loaded machine makes it wait for that one; the reader checks the document all the while.
    const auto give_up = std::chrono::steady_clock::now() + kFirstWriteLimit;
    const auto run = std::chrono::microseconds(run_length(random));
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool whole = true;
    do {
      if (!deadline && signalled(first_written[0])) deadline = std::chrono::steady_clock::now() + run;
      const auto read = read_document(fs, target);
      ++reads;
      if (!read || !*read || !whole_generation(**read)) {
        whole = false;
        break;
      }
    } while (deadline ? std::chrono::steady_clock::now() < *deadline : std::chrono::steady_clock::now() < give_up);
    ::close(first_written[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(whole) << "iteration " << iteration << ": the document was missing or torn";
    ASSERT_TRUE(deadline.has_value()) << "iteration " << iteration << ": the writer finished no write in time";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in iteration " << iteration;

    const auto after = read_document(fs, target);
    ASSERT_TRUE(after && *after) << "iteration " << iteration << ": the document is gone after the kill";
    const auto number = whole_generation(**after);
    ASSERT_TRUE(number.has_value()) << "iteration " << iteration << ": the document is torn after the kill";
    if (*number != last_seen) ++advanced;
    last_seen = *number;
  }
  // Every writer completed a write before it was killed, so the document moved on at least once.
  EXPECT_GT(advanced, 0) << reads << " reads";
}

}  // namespace
}  // namespace brimvale::storage
