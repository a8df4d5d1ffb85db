#include "core/config_test.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/system_error.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "text/redaction.h"
#include "util/ascii_case.h"
#include "util/lifecycle_word.h"
#include "util/os_error.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace brimvale::core {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kErrorMarkers[] = {"level=fatal", "level=error", "error:"};
constexpr std::string_view kGeoWords[] = {"geoip", "geosite", "mmdb"};
constexpr std::string_view kMissingWords[] = {"download", "no such file", "not found"};
constexpr std::string_view kAsciiBlanks = " \t\n\r\f\v";

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view choose_summary_line(std::string_view text) {
  std::optional<std::string_view> first_non_blank;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (contains_any(lower_ascii(line), kErrorMarkers)) return line;
    if (!first_non_blank && line.find_first_not_of(kAsciiBlanks) != std::string_view::npos) first_non_blank = line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return first_non_blank.value_or(kConfigTestFailed);
}

std::string cut_to_bytes(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string timeout_text(milliseconds limit) {
  const std::string seconds = limit.count() % 1000 == 0 ? fmt::format("{}", limit.count() / 1000)
                                                        : fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
  return fmt::format("Mihomo 配置校验超时（{} 秒），已终止校验进程", seconds);
}

AppError io_error_now() { return AppError::io(os_error_text(errno)); }

// The output file of one test, removed when the test is over whatever its outcome.
class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_.valid()) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }

  [[nodiscard]] Result<void> create() {
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, platform::kPrivateFileMode));
    if (!fd_.valid()) return fail(io_error_now());
    return {};
  }
  [[nodiscard]] int fd() const { return fd_.get(); }

  [[nodiscard]] Result<std::uint64_t> size() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return fail(io_error_now());
    return static_cast<std::uint64_t>(info.st_size);
  }

  [[nodiscard]] Result<std::string> tail(std::size_t window) const {
    const std::uint64_t total = TRY(size());
    // A cut window is read with the byte before it, which tells whether the window begins a line.
    const bool cut = total > window;
    const std::uint64_t start = cut ? total - window - 1 : 0;
    std::string bytes(static_cast<std::size_t>(total - start), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t count = ::pread(fd_.get(), bytes.data() + filled, bytes.size() - filled,
                                    static_cast<off_t>(start + filled));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return fail(io_error_now());
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    // A window that begins inside a line holds only that line's end: the end of a secret or of a
    // file the core quoted, which no redaction can tell from text. The window starts at its first
    // whole line.
    if (cut) {
      const std::size_t line_feed = bytes.find('\n');
      bytes.erase(0, line_feed == std::string::npos ? bytes.size() : line_feed + 1);
    }
    return bytes;
  }

 private:
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// Watches a started test until it exits or a limit, a cancellation or the end of the session stops it.
Result<platform::ExitStatus> watch_test(platform::ProcessRunner& runner, const platform::JobChild& child,
                                        const OutputFile& output, const CancellationNotice* cancel,
                                        const ConfigTestLimits& limits) {
  const auto start = SteadyClock::now();
  while (lifecycle::is_open(runner.lifecycle_word())) {
    if (cancel != nullptr && cancel->requested()) return fail(AppError::subscription(std::string(kConfigTestCancelled)));
    auto exited = platform::wait_process_exit(child, milliseconds{0});
    if (!exited) return fail(AppError::runtime(exited.error().text));
    if (*exited) return **exited;
    const std::uint64_t size = TRY(output.size());
    const bool too_large = size > limits.output_limit;
    if (SteadyClock::now() - start >= limits.time_limit) {
      if (too_large) return fail(AppError::runtime(std::string(kConfigTestOutputTooLarge)));
      return fail(AppError::runtime(timeout_text(limits.time_limit)));
    }
    if (too_large) return fail(AppError::runtime(std::string(kConfigTestOutputTooLarge)));
    // Waiting on the child rather than sleeping: an exit ends the pause at once.
    if (auto paused = platform::wait_process_exit(child, limits.poll); !paused) {
      return fail(AppError::runtime(paused.error().text));
    }
  }
  return fail(AppError::conflict(std::string(kConfigTestSessionEnding)));
}

// Both writers of the candidate file use one name; a second caller would overwrite the first one's
// text or remove it mid-test.
std::mutex candidate_file_lock;

}  // namespace

std::string summarize_config_test_output(std::string_view output) {
  const std::string text = utf8::make_valid(output);
  return cut_to_bytes(redact_core_log_text(choose_summary_line(text)), kConfigSummaryLimit);
}

Result<void> run_core_config_test(platform::ProcessRunner& runner, const platform::ProcessCommand& command,
                                  const std::filesystem::path& folder, const CancellationNotice* cancel,
                                  const ConfigTestLimits& limits) {
  OutputFile output(folder / fmt::format("{}{}{}", kOutputFilePrefix, Uuid::generate_v4().to_string(),
                                         storage::kValidationOutputSuffix));
  TRY(output.create());
  auto child = runner.spawn_in_job(command, output.fd(), platform::ProcessPurpose::Validation);
  if (!child) return fail(AppError::runtime(child.error().text));
  const Result<platform::ExitStatus> status = watch_test(runner, *child, output, cancel, limits);
  // Whatever the test left behind in its group goes too; a failure here changes nothing for the caller.
  (void)platform::kill_and_wait(*child);
  const platform::ExitStatus exit = TRY(status);
  if (exit.succeeded()) return {};

  const std::string summary = summarize_config_test_output(TRY(output.tail(limits.read_back)));
  if (cancel != nullptr) {
    const std::string lowered = lower_ascii(summary);
    if (contains_any(lowered, kGeoWords) && contains_any(lowered, kMissingWords)) {
      return fail(AppError::subscription(std::string(kGeoDataMissing)));
    }
  }
  return fail(AppError::config(summary));
}

Result<void> test_core_config(platform::ProcessRunner& runner, const std::filesystem::path& binary,
                              const std::filesystem::path& folder, const std::filesystem::path& file,
                              const CancellationNotice* cancel, const ConfigTestLimits& limits) {
  // In its home, so that /proc/self/cwd names that folder and not the application's working folder (the
  // user's home folder on a desktop start).
  const platform::ProcessCommand command{
      .program = binary, .arguments = {"-t", "-d", folder.string(), "-f", file.string()}, .working_folder = folder};
  return run_core_config_test(runner, command, folder, cancel, limits);
}

Result<void> validate_config_with_core(const CoreServices& services, std::string_view text,
                                       const ConfigTestLimits& limits) {
  const auto binary = find_core_binary(services.host, services.resource_folder);
  if (!binary) return fail(AppError::runtime(std::string(kNoCoreBinary)));
  const std::filesystem::path folder = TRY(services.runtime_folder());
  const std::filesystem::path candidate = folder / storage::kCandidateConfigFile;
  const std::lock_guard turn(candidate_file_lock);
  TRY(write_runtime_file(services.fs, candidate, text));
  Result<void> tested = test_core_config(services.runner, *binary, folder, candidate, nullptr, limits);
  ::unlink(candidate.c_str());
  return tested;
}

Result<std::filesystem::path> runtime_directory(platform::FileSystem& fs, const std::filesystem::path& data_folder) {
  std::filesystem::path folder = data_folder / storage::kRuntimeFolder;
  TRY(platform::io_result(platform::make_directories(fs, folder, platform::kPrivateFolderMode)));
  return folder;
}

Result<void> write_runtime_file(platform::FileSystem& fs, const std::filesystem::path& path, std::string_view bytes) {
  // Renamed over whatever is at the name: opening a FIFO left there to write would wait for a reader
  // for ever, and the text holds the controller secret, so it must not go into someone else's file.
  return storage::write_file_atomically(fs, path, bytes);
}

}  // namespace brimvale::core
