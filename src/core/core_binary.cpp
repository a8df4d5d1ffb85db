/*
 * Finds the core executable, asks it for its version and remembers the answer for as long as the
 * file stays the same. The search yields a path, a run of the binary with "-v" yields the version
 * line, and the cache ties that line to the file's identity on disk. Two locks divide the cache's
 * work: one lets a single lookup or probe run at a time, the other covers just the stored entry.
 * The runner's lifecycle word is read before and after the slow steps, so an answer that spans a
 * change of it is refused.
 */
#include "core/core_binary.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "records/command_error.h"
#include "util/lifecycle_word.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace brimvale::core {

namespace {

using VersionOrFailure = std::expected<std::string, std::string>;

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
constexpr char kPathSeparator = ':';

// A folder or a path that cannot be read is no candidate.
bool names_regular_file(const std::filesystem::path& path) {
  // The overload with an error code gives false instead of throwing, so one unreadable folder does
  // not end the whole search.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Both names are tried in one folder before the next folder is looked at, so the second name in an
// early folder wins over the first name in a later one.
std::optional<std::filesystem::path> first_candidate(const std::filesystem::path& folder) {
  for (auto& candidate : core_binary_candidates(folder)) {
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A relative entry would be resolved against whatever folder the application happens to run in.
std::vector<std::filesystem::path> search_folders(std::string_view path_value) {
  std::vector<std::filesystem::path> folders;
  while (true) {
    const std::size_t end = path_value.find(kPathSeparator);
    // Without a further separator `end` is npos and the substring runs to the end of the value.
    // For "/usr/bin::bin:/opt/x" the result is /usr/bin and /opt/x: the empty entry and the
    // relative "bin" are dropped.
    const std::filesystem::path folder(path_value.substr(0, end));
    if (!folder.empty() && folder.is_absolute()) folders.push_back(folder);
    if (end == std::string_view::npos) return folders;
    path_value.remove_prefix(end + 1);
  }
}

// A variable that is unset, empty, not valid UTF-8 or names no regular file counts as not given,
// and find_core_binary goes on to its other sources without an error. Unlike PATH entries, a
// relative path is accepted here.
std::optional<std::filesystem::path> named_binary(const platform::HostEnvironment& host) {
  const std::optional<std::string> value = host.variable(kCoreBinaryVariable);
  if (!value || value->empty() || !utf8::is_valid(*value)) return std::nullopt;
  std::filesystem::path path(*value);
  if (!names_regular_file(path)) return std::nullopt;
  return path;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Gives the line without surrounding white space, which also removes the carriage return of a CRLF
// ending: "\r\n  v1.2 \r\n" gives "v1.2". Output that is empty or blank throughout gives nothing.
std::optional<std::string> first_non_blank_line(const std::string& bytes) {
  // The repaired copy must outlive `rest` and `line`, which are views into it; the result is
  // copied out before it goes.
  const std::string text = utf8::make_valid(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::int64_t nanoseconds_of(const timespec& time) {
  // The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and 5
  // ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Turns the structured error into its display text, the form in which the cache stores and returns
// failures.
VersionOrFailure version_or_error(platform::ProcessRunner& runner, const std::filesystem::path& binary,
                                  std::chrono::milliseconds limit,
                                  std::optional<std::filesystem::path> working_folder = std::nullopt) {
  auto version = probe_core_version(runner, binary, limit, std::move(working_folder));
  if (!version) return std::unexpected(error_display_text(version.error()));
  return std::move(*version);
}

using lifecycle::is_open;

}  // namespace

std::array<std::filesystem::path, 2> core_binary_candidates(const std::filesystem::path& folder) {
  return {folder / kCoreBinaryNames[0], folder / kCoreBinaryNames[1]};
}

// The first hit wins, in this order: the path named by the variable, the resource folder, the
// folder of the running executable, then the PATH entries from left to right.
std::optional<std::filesystem::path> find_core_binary(const platform::HostEnvironment& host,
                                                      const std::optional<std::filesystem::path>& resource_folder) {
  if (auto named = named_binary(host)) return named;
  if (resource_folder) {
    if (auto found = first_candidate(*resource_folder)) return found;
  }
  if (const auto executable_folder = host.executable_folder()) {
    if (auto found = first_candidate(*executable_folder)) return found;
  }
  const std::optional<std::string> path_value = host.variable("PATH");
  if (!path_value) return std::nullopt;
  for (const auto& folder : search_folders(*path_value)) {
    if (auto found = first_candidate(folder)) return found;
  }
  return std::nullopt;
}

Result<std::string> probe_core_version(platform::ProcessRunner& runner, const std::filesystem::path& binary,
                                       std::chrono::milliseconds limit, std::optional<std::filesystem::path> working_folder) {
  auto output = runner.run_version_probe({.program = binary, .arguments = {"-v"}, .working_folder = std::move(working_folder)},
                                         limit);
  // A run that gave no output record is an I/O error; one that ended without success, or printed
  // nothing usable, is a runtime error below.
  if (!output) return fail(AppError::io(output.error().text));
  const std::string status = platform::exit_status_text(output->status);
  const bool succeeded = output->status.succeeded();
  runner.log(succeeded ? platform::RunnerLogLevel::Info : platform::RunnerLogLevel::Warn,
             "core_process purpose=version action=exit status=" + status);
  if (!succeeded) return fail(AppError::runtime(fmt::format("核心版本检查未完成（{}）", status)));
  // Standard error is consulted only when standard output holds no line with text.
  if (auto version = first_non_blank_line(output->out)) return std::move(*version);
  if (auto version = first_non_blank_line(output->err)) return std::move(*version);
  return fail(AppError::runtime(std::string(kNoVersionReported)));
}

// The version and the failure text come back as the same kind of string, so a caller cannot tell
// them apart by type.
std::string core_version_or_error(platform::ProcessRunner& runner, const std::filesystem::path& binary) {
  auto version = version_or_error(runner, binary, platform::kVersionProbeLimit);
  return version ? std::move(*version) : std::move(version).error();
}

std::expected<CoreFileIdentity, std::string> core_file_identity(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  struct stat metadata {};
  // Checking the type before opening keeps devices and pipes from being opened at all in the
  // ordinary case. Should a pipe take the file's place between the two calls, O_NONBLOCK keeps the
  // open from waiting for a writer, and the check after fstat rejects it.
  if (::stat(absolute.c_str(), &metadata) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(metadata.st_mode)) return std::unexpected(std::string(kNotAFile));
  // The rest comes from the opened file, so every part describes the same file even if the path is
  // being replaced meanwhile.
  const platform::UniqueFd file(::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_error_text(errno));
  if (::fstat(file.get(), &metadata) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(metadata.st_mode)) return std::unexpected(std::string(kNotAFile));
  return CoreFileIdentity{
      .path = absolute,
      .device = static_cast<std::uint64_t>(metadata.st_dev),
      .inode = static_cast<std::uint64_t>(metadata.st_ino),
      .size = static_cast<std::int64_t>(metadata.st_size),
      .modified_ns = nanoseconds_of(metadata.st_mtim),
      .changed_ns = nanoseconds_of(metadata.st_ctim),
  };
}

CoreVersionCache::CoreVersionCache(platform::ProcessRunner& runner, const Clock& clock, CoreVersionCacheOptions options)
    : runner_(runner), clock_(clock), options_(options) {}

// Waits for the probe lock in short steps instead of blocking on it, so that a change of the
// lifecycle word or the busy limit can end the wait. The limit covers only this wait; the probe
// has its own.
VersionOrFailure CoreVersionCache::version_with_cache(const std::filesystem::path& binary) {
  const std::uint64_t observed = runner_.lifecycle_word();
  if (!is_open(observed)) return std::unexpected(std::string(kCacheSessionChanged));
  const auto start = clock_.steady_now();
  while (runner_.lifecycle_word() == observed) {
    auto hold = probe_lock_.try_lock();
    if (!hold) {
      if (hold.error() == LockFailure::Damaged) return std::unexpected(std::string(kCacheProbeLockUnusable));
      // Tested only after a failed try, so a free lock is taken even with a limit of zero.
      if (clock_.steady_now() - start >= options_.busy_limit) return std::unexpected(std::string(kCacheBusy));
      std::this_thread::sleep_for(kProbeBusyStep);
      continue;
    }
    // The word may have changed between the loop's test and the taking of the lock. `hold` then
    // stays in scope through the lookup and the probe, so a caller that waited finds the entry its
    // predecessor stored.
    if (runner_.lifecycle_word() != observed) break;
    return look_up_or_probe(binary, observed);
  }
  return std::unexpected(std::string(kCacheSessionChanged));
}

VersionOrFailure CoreVersionCache::look_up_or_probe(const std::filesystem::path& binary, std::uint64_t observed_word) {
  const auto identity = core_file_identity(binary);
  if (!identity) return std::unexpected(identity.error());
  {
    // This scope releases the entry lock before the probe starts, so cached_version need not wait
    // for a running process.
    auto entry = entry_.lock();
    if (!entry) return std::unexpected(std::string(kCacheDataLockUnusable));
    const std::optional<Entry>& stored = **entry;
    if (stored && stored->identity == *identity) {
      // A success holds as long as the identity matches, whatever its age. A failure is repeated
      // only until the retention time has passed, and then the binary is probed again, since the
      // cause may have lain outside the file.
      if (stored->result) return stored->result;
      if (clock_.steady_now() - stored->stored_at < options_.failure_retention) return stored->result;
    }
  }

  VersionOrFailure result = version_or_error(runner_, binary, options_.probe_limit,
                                             options_.probe_folder ? options_.probe_folder() : std::nullopt);
  // A result seen while the application was leaving, or of a file that changed under the probe, would
  // be remembered for the wrong file or the wrong session.
  if (runner_.lifecycle_word() != observed_word) return std::unexpected(std::string(kCacheSessionChanged));
  const auto after = core_file_identity(binary);
  if (!after || *after != *identity) return std::unexpected(std::string(kCacheFileChanged));

  // Failures are stored as well as versions. There is one entry, so a result for another binary
  // replaces the previous one.
  auto entry = entry_.lock();
  if (!entry) return std::unexpected(std::string(kCacheDataLockUnusable));
  **entry = Entry{result, *identity, clock_.steady_now()};
  return result;
}

// Never starts a process and does not take the probe lock. A remembered failure, a changed file
// and an empty cache all give nothing.
std::optional<std::string> CoreVersionCache::cached_version(const std::filesystem::path& binary) {
  const auto identity = core_file_identity(binary);
  if (!identity) return std::nullopt;
  auto entry = entry_.lock();
  if (!entry) return std::nullopt;
  const std::optional<Entry>& stored = **entry;
  if (!stored || stored->identity != *identity || !stored->result) return std::nullopt;
  return *stored->result;
}

// When a binary was found but its version could not be had, the result is still negative but
// carries the path, which sets it apart from no binary found.
CoreProbeResult probe_core_binary(const platform::HostEnvironment& host,
                                  const std::optional<std::filesystem::path>& resource_folder,
                                  CoreVersionCache& cache) {
  const auto binary = find_core_binary(host, resource_folder);
  if (!binary) return {false, std::nullopt, std::nullopt, std::string(kNoCoreBinary)};
  auto version = cache.version_with_cache(*binary);
  if (!version) {
    return {false, binary->string(), std::nullopt, error_display_text(AppError::runtime(std::move(version).error()))};
  }
  return {true, binary->string(), std::move(*version), std::string(kCoreBinaryFound)};
}

}  // namespace brimvale::core
