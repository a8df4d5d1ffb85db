/*
 * Stamps each entry and appends it as one line to a process-wide descriptor, which stays -1 until
 * a journal is opened.
 */
#include "journal.h"

#include "support.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace fake_mihomo {
namespace {

std::mutex journal_mutex;
int journal_fd = -1;

}  // namespace

void open_journal(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(journal_mutex);
  journal_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void journal(nlohmann::ordered_json entry) {
  entry["time"] = rfc3339_nano_now();
  entry["pid"] = static_cast<long>(::getpid());
  // Invalid UTF-8, possible in command-line arguments, is replaced; the default handler would
  // throw.
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(journal_mutex);
  if (journal_fd < 0) return;
  write_all(journal_fd, line);
}

}  // namespace fake_mihomo
