/*
 * Filters log lines by numeric rank and writes them under one mutex shared with raw output, so
 * threads do not mix their bytes.
 */
#include "logger.h"

#include "support.h"

#include <atomic>
#include <mutex>

namespace fake_mihomo {
namespace {

std::mutex output_mutex;
std::atomic<int> threshold{3};

// A higher rank is more verbose: at "warning" (2), "info" (3) is dropped and "error" (1) passes.
// Fatal's -1 is below even silent's 0.
int rank_of(std::string_view level) {
  if (level == "debug") return 4;
  if (level == "info") return 3;
  if (level == "warning") return 2;
  if (level == "error") return 1;
  if (level == "fatal") return -1;
  return 0;  // silent
}

}  // namespace

void set_log_level(const std::string& level) { threshold = rank_of(level); }

void core_log(std::string_view level, std::string_view message) {
  const int rank = rank_of(level);
  if (rank > threshold.load()) return;
  raw_output(1, log_line(level, message));
}

void raw_output(int fd, std::string_view bytes) {
  std::lock_guard lock(output_mutex);
  write_all(fd, bytes);
}

}  // namespace fake_mihomo
