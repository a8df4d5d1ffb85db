#pragma once
// The application log: one bounded, process-wide list of short lines about what the application did,
// kept in memory and mirrored to "app-log-v1.json" in the data folder.
//
// Threading: one GuardedMutex guards the entries, the storage error and the retention days. Appending
// never touches the disk: it changes the list under that lock and asks the log's writer thread for a
// write. The writer coalesces every request that arrived while it was busy into one write of the list
// as it then is, so the file always holds a recent, complete list. A second mutex serialises every
// write of the file (the writer's and the clear's), because two atomic writes of one target may not
// overlap. Lock order: file mutex, then the entries' lock, then the request mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_system.h"
#include "records/app_log_entry.h"
#include "records/app_log_view.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/result.h"

namespace brimvale::storage {

inline constexpr std::size_t kAppLogMaxEntries = 2000;
// The largest file read or written, inclusive.
inline constexpr std::uint64_t kAppLogMaxBytes = 262'144;
inline constexpr std::uint16_t kAppLogMinRetentionDays = 1;
inline constexpr std::uint16_t kAppLogMaxRetentionDays = 90;
inline constexpr std::int64_t kAppLogDayMs = 86'400'000;
// A repeat of the newest line within this time after its first occurrence is folded into it.
inline constexpr std::int64_t kAppLogFoldWindowMs = 60'000;

inline constexpr std::string_view kAppLogUnreadableText = "旧日志无法读取；已建立新的有界日志，不影响代理运行";
inline constexpr std::string_view kAppLogWriteFailedText =
    "应用日志写入失败，当前仅在内存中保留；请检查磁盘空间或目录权限";
inline constexpr std::string_view kAppLogNotOpenText = "应用日志尚未初始化";
inline constexpr std::string_view kAppLogTooLargeText = "日志文件超过容量限制";
inline constexpr std::string_view kAppLogDamagedText = "日志文件损坏";
// The first line of a new log whose old file could not be read: kept aside under that name ({}), or
// not ({} the failure's text), in which case the next write replaces it.
inline constexpr std::string_view kAppLogKeptAsidePattern = "旧日志无法读取，已另存为 {}；已建立新的日志";
inline constexpr std::string_view kAppLogNotKeptPattern = "旧日志无法读取，也未能另存：{}";
inline constexpr std::string_view kAppLogRetentionRangeText = "应用日志保留天数必须在 1 到 90 之间";

enum class AppLogLevel : std::uint8_t { Info, Warn, Error };

// Who writes a line; the number is what the file stores.
enum class AppLogSource : std::uint8_t {
  App,               // 应用
  Runtime,           // 运行
  NetworkCheck,      // 网络预检
  SessionRestore,    // 状态恢复
  NodeStability,     // 节点稳定性
  Settings,          // 设置
  CoreNetwork,       // 核心网络
  LocalRoute,        // 本地路由
  SubscriptionTask,  // 订阅任务
};

// The words of stored bytes: unknown levels read "info", unknown sources "应用".
[[nodiscard]] std::string_view app_log_level_word(std::uint8_t level);
[[nodiscard]] std::string_view app_log_source_label(std::uint8_t source);

// InvalidInput kAppLogRetentionRangeText unless 1 <= days <= 90.
[[nodiscard]] Result<void> validate_app_log_retention_days(std::uint16_t days);

class AppLog {
 public:
  // Loads `path` (a missing file is an empty log; one that is too large or unreadable is kept aside and
  // the log starts with kAppLogUnreadableText and one warning line) and starts the writer. `fs` and
  // `clock` must outlive the log.
  AppLog(std::filesystem::path path, std::uint16_t retention_days, platform::FileSystem& fs, const Clock& clock);
  // Writes what is still pending, then stops the writer.
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Adds the redacted line or folds it into the newest one. Any thread; never fails, never waits for the disk.
  void append(AppLogLevel level, AppLogSource source, std::string_view text) noexcept;
  // Applies the retention window and the caps; the file is rewritten when that removed entries.
  void prune() noexcept;
  // Stores the days clamped to 1..90, then prunes.
  void set_retention(std::uint16_t days) noexcept;
  // Prunes, then copies the entries newest first.
  [[nodiscard]] Result<AppLogSnapshot> snapshot();
  // Writes "[]", then empties the list and clears the storage error; a failed write removes nothing.
  [[nodiscard]] Result<void> clear();

  // Waits until every change made before the call has reached the file (or failed to), at most `limit`.
  // False when the time ran out.
  bool wait_until_written(std::chrono::milliseconds limit);

  // Marks the entries' lock damaged, as a holder that unwound would.
  void damage_for_test();

 private:
  struct Stored {
    Entry entry;
    std::size_t encoded_size = 0;  // bytes of its compact JSON in the file
  };
  struct State {
    std::deque<Stored> entries;  // oldest first
    std::size_t encoded_total = 0;  // sum of the entries' encoded sizes
    std::optional<std::string> storage_error;
    std::uint16_t retention_days = kAppLogMinRetentionDays;
  };

  [[nodiscard]] std::int64_t now_ms() const;
  // True when it added the warning of a log it could not read.
  bool load(State& state);
  // The retention window, the entry cap and the file's byte cap; true when entries were removed.
  static bool apply_window_and_caps(State& state, std::int64_t now);
  void request_write();
  void run_writer();
  void write_once();

  std::filesystem::path path_;
  platform::FileSystem& fs_;
  const Clock& clock_;
  GuardedMutex<State> state_;
  std::mutex file_mutex_;

  std::mutex requests_mutex_;  // guards the three fields below
  std::condition_variable requests_changed_;
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// ---- The process-wide log ----------------------------------------------------------------------

// Opens the machine's log at `path` once; later calls leave the installed log in place. Lines still
// pending at a normal process exit are written before it ends.
void init_app_log(const std::filesystem::path& path, std::uint16_t retention_days);
// The installed log, or null before init_app_log.
[[nodiscard]] AppLog* installed_app_log();

// The operations on the installed log. Before it is installed the first three do nothing and the
// last two fail with the I/O error kAppLogNotOpenText.
void append_app_log(AppLogLevel level, AppLogSource source, std::string_view text) noexcept;
void prune_app_log() noexcept;
void set_app_log_retention(std::uint16_t days) noexcept;
[[nodiscard]] Result<AppLogSnapshot> app_log_snapshot();
[[nodiscard]] Result<void> clear_app_log();
// For the shutdown path: waits at most `limit` for pending lines to reach the file.
bool flush_app_log(std::chrono::milliseconds limit);

// Tests: puts `log` (or nothing) in the process-wide slot for this object's life, then puts back
// what was there.
class ScopedAppLogForTest {
 public:
  explicit ScopedAppLogForTest(AppLog* log);
  ~ScopedAppLogForTest();
  ScopedAppLogForTest(const ScopedAppLogForTest&) = delete;
  ScopedAppLogForTest& operator=(const ScopedAppLogForTest&) = delete;

 private:
  AppLog* previous_;
};

}  // namespace brimvale::storage
