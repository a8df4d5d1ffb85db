/*
 * Moves a document aside within its own folder: the name is stamped once, then numbered names are
 * tried until one is free. The move is a hard link followed by removing the old name, because a
 * link fails on a taken name instead of replacing it. An EPERM refusal leads to the check and
 * rename instead.
 */
#include "storage/unreadable_document.h"

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace brimvale::storage {
namespace {

constexpr int kNameAttempts = 100;

std::string utc_stamp(const Clock& clock) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

// Whether nothing at all, not even a dangling link, is at `path`.
Result<bool> name_free(platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto info = fs.link_status(path);
  if (info) return false;
  // Any other failure is returned, since the name may still be taken.
  if (info.error().is_missing()) return true;
  return fail(platform::io_error(info.error()));
}

}  // namespace

Result<std::filesystem::path> keep_unreadable_document(platform::FileSystem& fs, const std::filesystem::path& path,
                                                       const Clock& clock) {
  const std::string base = path.filename().string() + std::string(kUnreadableInfix) + utc_stamp(clock);
  // Attempt 1 uses the bare stamped name, attempt 2 adds "-2", and the last one, attempt 100, adds
  // "-100".
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path kept = path.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
    auto linked = fs.link(path, kept);
    if (linked) {
      TRY(platform::io_result(fs.remove_file(path)));
      return kept;
    }
    // On the last attempt EEXIST is not retried: it falls to the EPERM test below and is returned.
    if (linked.error().code == EEXIST && attempt < kNameAttempts) continue;
    // A folder has no second name: it is renamed, onto a name checked to be free.
    if (linked.error().code != EPERM) return fail(platform::io_error(linked.error()));
    if (!TRY(name_free(fs, kept))) {
      if (attempt < kNameAttempts) continue;
      return fail(platform::io_error(platform::SystemError{EEXIST}));
    }
    TRY(platform::io_result(fs.rename(path, kept)));
    return kept;
  }
}

}  // namespace brimvale::storage
