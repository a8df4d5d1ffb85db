/*
 * Keeps recent log lines in a deque and rewrites the whole file as one JSON array whenever the
 * list has changed. A line is redacted, then folded into the newest entry or added behind it under
 * the state lock; the raised `requested_` counter then wakes the writer thread, which encodes the
 * list and replaces the file. Age and size limits are applied around each append, and the running
 * `encoded_total` lets them be checked without encoding the list again. The free functions at the
 * end reach one installed log through an atomic pointer.
 */
#include "storage/app_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/linux_file_system.h"
#include "storage/atomic_writer.h"
#include "storage/document_reader.h"
#include "storage/unreadable_document.h"
#include "text/redaction.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace brimvale::storage {
namespace {

constexpr std::array<std::string_view, 3> kLevelWords = {"info", "warn", "error"};
// Indexed by the source's stored number, so the order must follow the enum. The size check below
// would not notice two labels swapped.
constexpr std::array<std::string_view, 9> kSourceLabels = {
    "应用", "运行", "网络预检", "状态恢复", "节点稳定性", "设置", "核心网络", "本地路由", "订阅任务",
};
static_assert(kSourceLabels.size() == static_cast<std::size_t>(AppLogSource::SubscriptionTask) + 1);

constexpr std::string_view kEmptyLogText = "[]";
// How long a normal exit waits for lines still on their way to the file.
constexpr std::chrono::milliseconds kExitFlushLimit{2000};

std::uint16_t clamp_retention_days(std::uint16_t days) {
  return std::clamp(days, kAppLogMinRetentionDays, kAppLogMaxRetentionDays);
}

// One entry is a positional array: time, level, source, message, count. Time 1000, warn, source 0,
// message x, count 1 gives [1000,1,0,"x",1], 16 bytes. `load` reads back what this writes, so the
// two must agree on order.
void append_encoded(std::string& out, const Entry& entry) {
  out += fmt::format("[{},{},{},", entry.time_ms, entry.level, entry.source);
  append_json_string(out, entry.message);
  out += fmt::format(",{}]", entry.count);
}

std::size_t encoded_size(const Entry& entry) {
  std::string out;
  append_encoded(out, entry);
  return out.size();
}

// "[]" and a comma between entries.
std::size_t file_size_of(std::size_t encoded_total, std::size_t count) {
  // Three entries of 16 bytes take 2 + 48 + 2 = 52. The test for zero keeps the unsigned `count -
  // 1` from wrapping on an empty log.
  return kEmptyLogText.size() + encoded_total + (count == 0 ? 0 : count - 1);
}

// Folding leaves `time_ms` alone, so the window runs from the first occurrence: a repeat after
// 59,999 ms is folded, one after 60,000 ms starts a new entry. A clock set back gives a negative
// age, which does not fold either.
bool folds_into(const Entry& newest, const Entry& line, std::int64_t now) {
  if (newest.level != line.level || newest.source != line.source || newest.message != line.message) return false;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, newest.time_ms, &age)) return false;
  return 0 <= age && age < kAppLogFoldWindowMs;
}

// The messages are redacted here as well because entries loaded from the file enter the list
// without passing through `append`.
std::vector<AppLogEntryView> entries_newest_first(const std::vector<Entry>& entries) {
  std::vector<AppLogEntryView> views;
  views.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    views.push_back({it->time_ms, std::string(app_log_level_word(it->level)),
                     std::string(app_log_source_label(it->source)), redact_app_log_text(it->message), it->count});
  }
  return views;
}

AppError not_open_error() { return AppError::io(std::string(kAppLogNotOpenText)); }

}  // namespace

std::string_view app_log_level_word(std::uint8_t level) {
  return level < kLevelWords.size() ? kLevelWords[level] : kLevelWords[0];
}

std::string_view app_log_source_label(std::uint8_t source) {
  return source < kSourceLabels.size() ? kSourceLabels[source] : kSourceLabels[0];
}

Result<void> validate_app_log_retention_days(std::uint16_t days) {
  if (days < kAppLogMinRetentionDays || days > kAppLogMaxRetentionDays) {
    return fail(AppError::invalid_input(std::string(kAppLogRetentionRangeText)));
  }
  return {};
}

// ---- AppLog ------------------------------------------------------------------------------------

AppLog::AppLog(std::filesystem::path path, std::uint16_t retention_days, platform::FileSystem& fs,
               const Clock& clock)
    : path_(std::move(path)), fs_(fs), clock_(clock) {
  // The list is loaded and trimmed before the writer exists, so the first write cannot carry a
  // half-filled list. A write is requested only if trimming removed something or `load` added its
  // warning; otherwise the file is left as it is.
  bool changed = false;
  if (auto state = state_.lock()) {
    State& s = **state;
    const bool warned = load(s);
    s.retention_days = clamp_retention_days(retention_days);
    changed = apply_window_and_caps(s, now_ms()) || warned;
  }
  writer_ = std::thread([this] { run_writer(); });
  if (changed) request_write();
}

AppLog::~AppLog() {
  {
    // Set under the mutex so that the writer cannot test its condition, miss the flag and then
    // sleep through the notification.
    std::lock_guard lock(requests_mutex_);
    stopping_ = true;
  }
  requests_changed_.notify_all();
  writer_.join();
}

std::int64_t AppLog::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

// A file that cannot be read leaves an empty log that says so. Its bytes are kept aside under a name of
// their own, as other damaged documents are, and the new log's first line says where; when even that
// fails they stay until the next write replaces them. The reason itself is not shown.
bool AppLog::load(State& state) {
  if (!fs_.status(path_)) return false;  // missing, or not even its metadata readable: a first start
  auto text = read_document(fs_, path_, SizeLimit{kAppLogMaxBytes, kAppLogTooLargeText});
  std::optional<std::vector<Entry>> entries;
  // A failed read, a result without text and text that does not parse all leave `entries` unset,
  // and all take the unreadable path below.
  if (text && *text) {
    if (auto read = json::read_document<std::vector<Entry>>(**text)) entries = std::move(*read);
  }
  if (!entries) {
    state.storage_error = std::string(kAppLogUnreadableText);
    const auto kept = keep_unreadable_document(fs_, path_, clock_);
    const std::string line = kept ? fmt::format(fmt::runtime(kAppLogKeptAsidePattern), kept->filename().string())
                                  : fmt::format(fmt::runtime(kAppLogNotKeptPattern), kept.error().text);
    Entry warning{now_ms(), static_cast<std::uint8_t>(AppLogLevel::Warn), static_cast<std::uint8_t>(AppLogSource::App),
                  line, 1};
    const std::size_t size = encoded_size(warning);
    state.entries.push_back({std::move(warning), size});
    state.encoded_total += size;
    return true;
  }
  for (auto& entry : *entries) {
    // Sizes come from encoding the entry anew, since the next write will use that form and not the
    // bytes just read.
    const std::size_t size = encoded_size(entry);
    state.entries.push_back({std::move(entry), size});
    state.encoded_total += size;
  }
  return false;
}

// Works on a bare `State`, so the caller must hold the state lock.
bool AppLog::apply_window_and_caps(State& state, std::int64_t now) {
  const std::size_t before = state.entries.size();
  std::int64_t window = 0;
  // With days clamped to 90 the product is at most 7,776,000,000; an overflow would mean an
  // unlimited window.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(state.retention_days), kAppLogDayMs, &window)) {
    window = std::numeric_limits<std::int64_t>::max();
  }
  retain_recent_app_log_entries(state.entries, now, window, [](const Stored& s) { return s.entry.time_ms; });
  if (state.entries.size() != before) {
    // The age filter does not report which sizes went, so the sum is rebuilt whenever the number
    // of entries changed.
    state.encoded_total = 0;
    for (const auto& stored : state.entries) state.encoded_total += stored.encoded_size;
  }
  // The oldest entries go first, until both limits hold. A single entry too large for the file
  // would itself be dropped, leaving the list empty.
  while (!state.entries.empty() && (state.entries.size() > kAppLogMaxEntries ||
                                    file_size_of(state.encoded_total, state.entries.size()) > kAppLogMaxBytes)) {
    state.encoded_total -= state.entries.front().encoded_size;
    state.entries.pop_front();
  }
  return state.entries.size() != before;
}

void AppLog::append(AppLogLevel level, AppLogSource source, std::string_view text) noexcept {
  try {
    // Redacted before the lock is taken, so other threads do not wait for it, and so that folding
    // compares text in the form in which it is stored.
    Entry line{0, static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(source), redact_app_log_text(text), 1};
    {
      auto state = state_.lock();
      if (!state) return;
      State& s = **state;
      const std::int64_t now = now_ms();
      // Expired entries leave first, so the line is compared with a newest entry that is still
      // kept. The second call below is needed because the new line, or a longer count, may push
      // the list over a limit.
      apply_window_and_caps(s, now);
      if (!s.entries.empty() && folds_into(s.entries.back().entry, line, now)) {
        Stored& newest = s.entries.back();
        // The count stops at its maximum and does not wrap to zero.
        if (newest.entry.count < std::numeric_limits<std::uint32_t>::max()) ++newest.entry.count;
        // The old size is taken off before the entry is measured again: a count going from 9 to 10
        // makes it one byte longer.
        s.encoded_total -= newest.encoded_size;
        newest.encoded_size = encoded_size(newest.entry);
        s.encoded_total += newest.encoded_size;
      } else {
        line.time_ms = now;
        // Measured before the move empties `line`.
        const std::size_t size = encoded_size(line);
        s.entries.push_back({std::move(line), size});
        s.encoded_total += size;
      }
      apply_window_and_caps(s, now);
    }
    // Asked for only once the change is in the list, so a write that answers this request is bound
    // to include it.
    request_write();
  } catch (...) {
    // Out of memory: the line is lost, the caller is not. An unwinding holder has damaged the lock.
  }
}

void AppLog::prune() noexcept {
  try {
    bool changed = false;
    if (auto state = state_.lock()) changed = apply_window_and_caps(**state, now_ms());
    if (changed) request_write();
  } catch (...) {
  }
}

void AppLog::set_retention(std::uint16_t days) noexcept {
  try {
    bool changed = false;
    if (auto state = state_.lock()) {
      (*state)->retention_days = clamp_retention_days(days);
      // The days are not stored in the file, so only a removal calls for a write. Going from 30
      // days to 7 drops the older lines; going back to 30 does not return them.
      changed = apply_window_and_caps(**state, now_ms());
    }
    if (changed) request_write();
  } catch (...) {
  }
}

Result<AppLogSnapshot> AppLog::snapshot() {
  std::vector<Entry> copy;
  AppLogSnapshot snapshot;
  bool changed = false;
  {
    auto state = state_.lock();
    if (!state) return fail(not_open_error());
    State& s = **state;
    changed = apply_window_and_caps(s, now_ms());
    copy.reserve(s.entries.size());
    for (const auto& stored : s.entries) copy.push_back(stored.entry);
    // 90 days become 2160 hours.
    snapshot.retention_hours = static_cast<std::uint32_t>(s.retention_days) * 24;
    snapshot.storage_error = s.storage_error;
  }
  if (changed) request_write();
  // The second redaction runs outside the lock, so appenders do not wait for it.
  snapshot.entries = entries_newest_first(copy);
  snapshot.max_bytes = kAppLogMaxBytes;
  return snapshot;
}

// The entries are taken out while "[]" is written, so appenders never wait for the disk; lines that
// arrive meanwhile belong after the clear and stay. A failed write puts the old entries back in front.
Result<void> AppLog::clear() {
  // Held across the whole clear, so the writer cannot encode the old list before it and put that
  // text over the "[]" afterwards.
  std::lock_guard file_lock(file_mutex_);
  std::deque<Stored> taken;
  {
    auto state = state_.lock();
    if (!state) return fail(not_open_error());
    taken = std::exchange((*state)->entries, {});
    (*state)->encoded_total = 0;
  }
  auto written = write_file_atomically(fs_, path_, kEmptyLogText);
  auto state = state_.lock();
  if (!state) return fail(not_open_error());
  State& s = **state;
  if (!written) {
    // Walked backwards because each entry goes to the front: with a, b taken and c added since, b
    // and then a are pushed, giving a, b, c.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) s.entries.push_front(std::move(*it));
    s.encoded_total = 0;
    for (const auto& stored : s.entries) s.encoded_total += stored.encoded_size;
    // The old and the newly arrived entries together may exceed the limits.
    apply_window_and_caps(s, now_ms());
    return written;
  }
  // An error from an unreadable file or a failed write stays in the snapshots until a clear has
  // reached the disk.
  s.storage_error.reset();
  return {};
}

bool AppLog::wait_until_written(std::chrono::milliseconds limit) {
  std::unique_lock lock(requests_mutex_);
  // Fixed on entry, so lines appended during the wait do not prolong it.
  const std::uint64_t target = requested_;
  return requests_changed_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void AppLog::damage_for_test() { state_.damage_for_test(); }

void AppLog::request_write() {
  {
    std::lock_guard lock(requests_mutex_);
    ++requested_;
  }
  requests_changed_.notify_all();
}

// Counters rather than a flag let requests arrive during a write without being lost. If 3 is being
// written while 4 and 5 come in, `written_` becomes 3, the loop sees 5 pending, and one more write
// covers both.
void AppLog::run_writer() {
  std::unique_lock lock(requests_mutex_);
  for (;;) {
    requests_changed_.wait(lock, [&] { return stopping_ || requested_ > written_; });
    // Stopping alone does not end the loop: pending requests are written first, which is what the
    // destructor's join waits for.
    if (requested_ == written_) return;  // stopping with nothing pending
    const std::uint64_t target = requested_;
    lock.unlock();
    write_once();
    lock.lock();
    // Advanced even if the write failed or the state lock was damaged; otherwise waiters would run
    // into their limit and the loop would retry without pause.
    written_ = target;
    requests_changed_.notify_all();
  }
}

// The text is made under the entries' lock, the file written after it is released.
void AppLog::write_once() {
  // Taken before the list is read, so text encoded earlier can never replace a file written later.
  std::lock_guard file_lock(file_mutex_);
  std::string text;
  {
    auto state = state_.lock();
    if (!state) return;
    text.reserve(file_size_of((*state)->encoded_total, (*state)->entries.size()));
    text += '[';
    for (const auto& stored : (*state)->entries) {
      // Only the opening bracket is there before the first entry, so that one gets no comma.
      if (text.size() > 1) text += ',';
      append_encoded(text, stored.entry);
    }
    text += ']';
  }
  if (write_file_atomically(fs_, path_, text)) return;
  if (auto state = state_.lock()) (*state)->storage_error = std::string(kAppLogWriteFailedText);
}

// ---- The process-wide log ----------------------------------------------------------------------

namespace {

// Made once and never destroyed: threads that still append while the process ends must not meet a
// destroyed log.
struct ProcessLog {
  platform::LinuxFileSystem fs;
  SystemClock clock;
  // Holds references to `fs` and `clock` above, which must exist before it is made.
  std::unique_ptr<AppLog> log;
};

std::atomic<AppLog*> g_installed{nullptr};

void flush_at_exit() { (void)flush_app_log(kExitFlushLimit); }

}  // namespace

void init_app_log(const std::filesystem::path& path, std::uint16_t retention_days) {
  static std::mutex init_mutex;
  static ProcessLog* process_log = nullptr;
  std::lock_guard lock(init_mutex);
  if (process_log != nullptr) return;
  process_log = new ProcessLog;
  process_log->log = std::make_unique<AppLog>(path, retention_days, process_log->fs, process_log->clock);
  // Published only when fully built, since other threads read the pointer without `init_mutex`.
  g_installed.store(process_log->log.get());
  // The log's destructor does not run for this instance, so this handler takes over its wait for
  // pending lines, with a time limit.
  std::atexit(&flush_at_exit);
}

AppLog* installed_app_log() { return g_installed.load(); }

void append_app_log(AppLogLevel level, AppLogSource source, std::string_view text) noexcept {
  if (AppLog* log = installed_app_log()) log->append(level, source, text);
}

void prune_app_log() noexcept {
  if (AppLog* log = installed_app_log()) log->prune();
}

void set_app_log_retention(std::uint16_t days) noexcept {
  if (AppLog* log = installed_app_log()) log->set_retention(days);
}

Result<AppLogSnapshot> app_log_snapshot() {
  AppLog* log = installed_app_log();
  if (log == nullptr) return fail(not_open_error());
  return log->snapshot();
}

Result<void> clear_app_log() {
  AppLog* log = installed_app_log();
  if (log == nullptr) return fail(not_open_error());
  return log->clear();
}

bool flush_app_log(std::chrono::milliseconds limit) {
  AppLog* log = installed_app_log();
  // Without a log nothing can be pending, which counts as success.
  return log == nullptr || log->wait_until_written(limit);
}

// Borrows the log without owning it, so it must outlive this object. Nested scopes must end in
// reverse order for the right pointer to come back.
ScopedAppLogForTest::ScopedAppLogForTest(AppLog* log) : previous_(g_installed.exchange(log)) {}
ScopedAppLogForTest::~ScopedAppLogForTest() { g_installed.store(previous_); }

}  // namespace brimvale::storage
