// The bounded application log: what reaches app-log-v1.json, folding, retention, caps, unreadable
// files, failed writes and appends from several threads.

#include "storage/app_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "text/redaction.h"
#include "support/faulty_file_system.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace brimvale::storage {
namespace {

using namespace std::chrono_literals;

// Bounds the real time spent waiting for the writer; the times inside entries come from the manual
// clock and do not depend on it.
constexpr std::chrono::milliseconds kWriteLimit = 20s;

std::int64_t ms_of(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// times counts copies of piece, not bytes: two copies of a three-byte character make six bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// file is built from folder, so folder has to be declared before it. Tests hold their log in a
// local, which is destroyed before the folder, file system and clock it was given.
struct AppLogTest : ::testing::Test {
  test::ScratchFolder folder;
  std::filesystem::path file = folder / "app-log-v1.json";
  platform::LinuxFileSystem fs;
  test_support::ManualClock clock;

  // The log loads the file while it is constructed, so a test that needs earlier content writes
  // the file before calling this.
  std::unique_ptr<AppLog> open(std::uint16_t days = 3) { return std::make_unique<AppLog>(file, days, fs, clock); }

  // The file as the strict reader sees it, after the writer has caught up.
  std::vector<Entry> stored(AppLog& log) {
    EXPECT_TRUE(log.wait_until_written(kWriteLimit));
    // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller then gets an empty list, so it should check the size before indexing.
    auto entries = json::read_document<std::vector<Entry>>(test::read_bytes(file));
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().text);
    return entries ? *entries : std::vector<Entry>{};
  }

  AppLogSnapshot snapshot(AppLog& log) {
    auto taken = log.snapshot();
    EXPECT_TRUE(taken.has_value());
    return taken ? *taken : AppLogSnapshot{};
  }
};

TEST_F(AppLogTest, FileIsCompactOldestFirstWithOneFiveElementArrayPerEntry) {
  auto log = open();
  const std::int64_t first = ms_of(clock);
  log->append(AppLogLevel::Info, AppLogSource::App, "应用已启动");
  clock.advance(1500ms);
  log->append(AppLogLevel::Error, AppLogSource::SubscriptionTask, "say \"hi\"\\ done");
  ASSERT_TRUE(log->wait_until_written(kWriteLimit));
  // The raw bytes pin the format: time in milliseconds, level, source, message, repeat count. Info
  // and App are 0 and 0, Error and SubscriptionTask 2 and 8; there are no spaces, and Chinese text
  // stays unescaped.
  EXPECT_EQ(test::read_bytes(file), fmt::format(R"([[{},0,0,"应用已启动",1],[{},2,8,"say \"hi\"\\ done",1]])", first,
                                                first + 1500));
}

TEST_F(AppLogTest, WithoutAFileTheLogStartsEmptyWithoutErrorAndWritesNothingUntilTheFirstLine) {
  auto log = open();
  const auto taken = snapshot(*log);
  EXPECT_TRUE(taken.entries.empty());
  EXPECT_EQ(taken.storage_error, std::nullopt);
  // Three days of retention are reported in hours: 3 * 24 = 72.
  EXPECT_EQ(taken.retention_hours, 72U);
  EXPECT_EQ(taken.max_bytes, kAppLogMaxBytes);
  // With nothing queued the wait succeeds at once, and opening alone must not have created the
  // file.
  ASSERT_TRUE(log->wait_until_written(kWriteLimit));
  EXPECT_FALSE(std::filesystem::exists(file));
  log->append(AppLogLevel::Info, AppLogSource::App, "start");
  EXPECT_EQ(stored(*log).size(), 1U);
}

TEST_F(AppLogTest, RepeatsWithinAMinuteFoldIntoTheFirstOccurrence) {
  auto log = open();
  const std::int64_t first = ms_of(clock);
  // The lines come at 0, 20 and 40 seconds, and the clock stands at 60 seconds after the loop.
  for (int i = 0; i < 3; ++i) {
    log->append(AppLogLevel::Warn, AppLogSource::Runtime, "核心未响应");
    clock.advance(20s);
  }
  auto entries = stored(*log);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0], (Entry{first, 1, 1, "核心未响应", 3}));

  // 61 s after the first occurrence; then another level; then another source.
  clock.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(first + 61'000)));
  // The minute runs from the first occurrence, not the latest repeat: this line comes only 21
  // seconds after the one at 40 seconds, yet it starts a new entry. A different level or source
  // also starts one, so the total is 1 + 3 = 4.
  log->append(AppLogLevel::Warn, AppLogSource::Runtime, "核心未响应");
  log->append(AppLogLevel::Error, AppLogSource::Runtime, "核心未响应");
  log->append(AppLogLevel::Error, AppLogSource::Settings, "核心未响应");
  entries = stored(*log);
  ASSERT_EQ(entries.size(), 4U);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].count, 1U);
  EXPECT_EQ(entries[1].time_ms, first + 61'000);
}

TEST_F(AppLogTest, FoldedCountSaturates) {
  const std::int64_t now = ms_of(clock);
  // 4294967295 is the largest 32-bit count. The same text at the same time folds into it, and a
  // plain increment would wrap to 0.
  test::write_bytes(file, fmt::format(R"([[{},0,0,"x",4294967295]])", now));
  auto log = open();
  log->append(AppLogLevel::Info, AppLogSource::App, "x");
  EXPECT_EQ(stored(*log), (std::vector<Entry>{{now, 0, 0, "x", 4294967295U}}));
}

TEST_F(AppLogTest, AFileOverTheLimitOrUnreadableIsKeptAsideForAFreshBoundedLogThatSaysSo) {
  const std::int64_t now = ms_of(clock);
  // The 2 subtracted in padded stands for the brackets: a 30-byte entry padded to 100 bytes gets
  // 68 spaces.
  const std::string entry = fmt::format(R"([{},0,0,"m",1])", now);
  // Padding whitespace is allowed, so any size can be made from one valid entry.
  const auto padded = [&](std::size_t size) { return "[" + entry + std::string(size - entry.size() - 2, ' ') + "]"; };
  struct Case {
    std::string name;
    std::string bytes;
    bool loads;
  };
  const Case cases[] = {
      {"exactly at the limit", padded(kAppLogMaxBytes), true},
      {"one byte over", padded(kAppLogMaxBytes + 1), false},
      {"not JSON", "[[1,0,0,\"m\"", false},
      {"element of four values", "[[1,0,0,\"m\"]]", false},
      {"level above 255", fmt::format(R"([[{},256,0,"m",1]])", now), false},
      {"something after the array", "[] x", false},
      {"an object", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(file, c.bytes);
    auto log = open();
    const auto taken = snapshot(*log);
    if (c.loads) {
      EXPECT_EQ(taken.entries.size(), 1U);
      EXPECT_EQ(taken.storage_error, std::nullopt);
      // A file that loads is not set aside, so the checks on the kept copy apply to the refused
      // cases alone.
      continue;
    }
    EXPECT_EQ(taken.storage_error, std::string(kAppLogUnreadableText));
    // The old bytes are kept under a name of their own, which the new log's one line gives.
    ASSERT_EQ(taken.entries.size(), 1U);
    EXPECT_EQ(taken.entries[0].level, "warn");
    const std::string& line = taken.entries[0].message;
    const std::string prefix = "旧日志无法读取，已另存为 ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // Positions are in bytes. The name runs from the end of the prefix to the first full-width
    // semicolon, so the prefix has to be confirmed before this subtraction means anything.
    const std::string kept = line.substr(prefix.size(), line.find("；") - prefix.size());
    EXPECT_TRUE(kept.starts_with(file.filename().string() + ".unreadable-")) << kept;
    EXPECT_EQ(test::read_bytes(file.parent_path() / kept), c.bytes);
    ASSERT_TRUE(log->wait_until_written(kWriteLimit));
    log->append(AppLogLevel::Info, AppLogSource::App, "新日志");
    // The notice about the kept file and the new line make two entries. Writing them successfully
    // does not take the storage error back.
    EXPECT_EQ(stored(*log).size(), 2U);
    EXPECT_EQ(snapshot(*log).storage_error, std::string(kAppLogUnreadableText));
    // The cases share one folder, so the copy goes before the next case sets its own file aside.
    std::filesystem::remove(file.parent_path() / kept);
  }
}

TEST_F(AppLogTest, RetentionKeepsExactlyTheWindowAndOneMinuteAhead) {
  const std::int64_t now = ms_of(clock);
  // The four entries sit around both bounds: an age of exactly the window stays and one
  // millisecond more goes; 60 seconds ahead stays and 61 seconds goes.
  const std::int64_t window = 3 * kAppLogDayMs;
  test::write_bytes(file, fmt::format(R"([[{},0,0,"old",1],[{},0,0,"edge",1],[{},0,0,"ahead",1],[{},0,0,"far",1]])",
                                      now - window - 1, now - window, now + 60'000, now + 61'000));
  auto log = open(3);
  auto entries = stored(*log);  // the opening prune removed two, so the file was rewritten
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].message, "edge");
  EXPECT_EQ(entries[1].message, "ahead");

  // One millisecond later the edge entry has left the window at the next operation.
  clock.advance(1ms);
  // The edge entry is now window + 1 ms old, while the other is still 59,999 ms ahead. No line is
  // appended, so prune() itself has to get the file rewritten.
  log->prune();
  entries = stored(*log);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].message, "ahead");
}

TEST_F(AppLogTest, RetentionDaysAreClampedAndAShorterWindowPrunesAtOnce) {
  // Out-of-range days are pulled to the nearest bound, both at opening and later: 0 becomes 1 day
  // or 24 hours, and 500 becomes 90 days or 2160 hours.
  auto log = open(0);
  EXPECT_EQ(snapshot(*log).retention_hours, 24U);
  log->set_retention(500);
  EXPECT_EQ(snapshot(*log).retention_hours, 90U * 24);
  log->append(AppLogLevel::Info, AppLogSource::App, "two days old");
  clock.advance(std::chrono::milliseconds(2 * kAppLogDayMs));
  log->append(AppLogLevel::Info, AppLogSource::App, "now");
  // The older line survived the second append because the window was still 90 days. Shortening it
  // to one day has to drop that line without a separate prune.
  log->set_retention(1);
  const auto entries = stored(*log);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].message, "now");
}

TEST(AppLogRetentionDays, OnlyOneToNinetyPass) {
  // Both bounds pass and their neighbours 0 and 91 are refused. Unlike the log itself, which
  // clamps, the validator returns an error.
  for (std::uint16_t days : {1, 3, 90}) EXPECT_TRUE(validate_app_log_retention_days(days).has_value()) << days;
  for (std::uint16_t days : {0, 91, 65535}) {
    const auto refused = validate_app_log_retention_days(days);
    ASSERT_FALSE(refused.has_value()) << days;
    EXPECT_EQ(refused.error(), AppError::invalid_input(std::string(kAppLogRetentionRangeText)));
  }
}

TEST_F(AppLogTest, The2001stEntryPushesOutTheOldest) {
  auto log = open();
  // The <= makes one append more than the cap. The numbers keep the texts different, since equal
  // ones would fold into a single entry.
  for (std::size_t i = 0; i <= kAppLogMaxEntries; ++i) {
    log->append(AppLogLevel::Info, AppLogSource::App, std::to_string(i));
  }
  const auto entries = stored(*log);
  ASSERT_EQ(entries.size(), kAppLogMaxEntries);
  EXPECT_EQ(entries.front().message, "1");
  EXPECT_EQ(entries.back().message, std::to_string(kAppLogMaxEntries));
  EXPECT_EQ(snapshot(*log).entries.size(), kAppLogMaxEntries);
}

TEST_F(AppLogTest, LongEntriesAreDroppedFromMemoryUntilTheFileFits) {
  auto log = open();
  // Five digits go in front, so each message is exactly kRedactedTextLimit characters and is not
  // cut. The digits also keep the lines from folding.
  const std::string long_text = repeat("字", kRedactedTextLimit - 5);
  for (std::size_t i = 0; i < kAppLogMaxEntries; ++i) {
    log->append(AppLogLevel::Info, AppLogSource::App, fmt::format("{:05}{}", i, long_text));
  }
  ASSERT_TRUE(log->wait_until_written(kWriteLimit));
  const std::string bytes = test::read_bytes(file);
  EXPECT_LE(bytes.size(), kAppLogMaxBytes);
  const auto entries = stored(*log);
  // Ending below the entry cap shows that the byte cap did the dropping, and the last message
  // shows that the newest line was kept. The estimate further down adds one comma and the average
  // entry size to the file's size.
  ASSERT_LT(entries.size(), kAppLogMaxEntries);
  EXPECT_EQ(entries.back().message.substr(0, 5), fmt::format("{:05}", kAppLogMaxEntries - 1));
  // One entry more would not have fitted, and memory holds exactly what the file holds.
  EXPECT_GT(bytes.size() + 1 + bytes.size() / entries.size(), kAppLogMaxBytes);
  EXPECT_EQ(snapshot(*log).entries.size(), entries.size());
}

TEST_F(AppLogTest, InvalidUtf8AndLongTextsAreStoredRedactedCutAndValid) {
  auto log = open();
  const std::string invalid = "bad \xff\xfe bytes token=abc123 at C:\\Users\\ann\\x";
  const std::string long_text = "https://sub.example/x?token=1 " + repeat("长", 10'000);
  log->append(AppLogLevel::Error, AppLogSource::App, invalid);
  log->append(AppLogLevel::Error, AppLogSource::App, long_text);
  const auto entries = stored(*log);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].message, redact_app_log_text(invalid));
  // Each invalid byte turns into a U+FFFD of its own, stored as EF BF BD, while the token pair and
  // the Windows path are replaced by fixed labels.
  EXPECT_EQ(entries[0].message, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes [凭据已隐藏] at [本地路径已隐藏]");
  // The address label is 7 characters and the space makes 8, so limit - 8 are left for the rest.
  // The limit thus counts characters and applies after redaction; cutting first would leave fewer.
  EXPECT_EQ(entries[1].message, "[地址已隐藏] " + repeat("长", kRedactedTextLimit - 8));
  // The repeated character takes three bytes, so a cut made by bytes could split one and leave
  // invalid text.
  for (const auto& entry : entries) EXPECT_TRUE(utf8::is_valid(entry.message));
}

TEST_F(AppLogTest, SnapshotIsNewestFirstWithWordsLabelsAndASecondRedaction) {
  const std::int64_t now = ms_of(clock);
  // Written by hand, so a stored message can still hold what redaction removes.
  test::write_bytes(file, fmt::format(R"([[{},7,9,"password=hunter2",1],[{},1,200,"b",2],[{},2,6,"c",1]])", now - 2,
                                      now - 1, now));
  auto log = open();
  // Level 7 and sources 9 and 200 have no word of their own. They still load, and the view shows
  // them as info and with the label of source 0. Repeat counts pass through unchanged.
  const auto taken = snapshot(*log);
  EXPECT_EQ(taken.entries, (std::vector<AppLogEntryView>{
                               {now, "error", "核心网络", "c", 1},
                               {now - 1, "warn", "应用", "b", 2},
                               {now - 2, "info", "应用", "[凭据已隐藏]", 1},
                           }));
}

TEST(AppLogWords, EveryLevelAndSourceHasItsWord) {
  const std::pair<std::uint8_t, std::string_view> levels[] = {{0, "info"}, {1, "warn"}, {2, "error"}, {3, "info"}};
  for (const auto& [value, word] : levels) EXPECT_EQ(app_log_level_word(value), word);
  const std::string_view labels[] = {"应用", "运行", "网络预检", "状态恢复", "节点稳定性",
                                     "设置", "核心网络", "本地路由", "订阅任务", "应用"};
  // The last row of each table is the first value past the known ones and checks the fallback. The
  // index is cast to int for the message because a uint8_t would print as a character.
  for (std::uint8_t i = 0; i < std::size(labels); ++i) EXPECT_EQ(app_log_source_label(i), labels[i]) << int(i);
  EXPECT_EQ(app_log_source_label(255), "应用");
}

TEST_F(AppLogTest, ClearLeavesAnEmptyFileAndNoStorageError) {
  // Opening over garbage sets the storage error, so the last check shows that clear() removes it.
  test::write_bytes(file, "garbage");
  auto log = open();
  log->append(AppLogLevel::Info, AppLogSource::App, "a");
  ASSERT_TRUE(log->clear().has_value());
  // There is no wait in between: the file must already hold the empty array when clear() returns,
  // even with an append just before it.
  EXPECT_EQ(test::read_bytes(file), "[]");
  const auto taken = snapshot(*log);
  EXPECT_TRUE(taken.entries.empty());
  EXPECT_EQ(taken.storage_error, std::nullopt);
}

TEST(AppLogFaults, AFailedWriteKeepsEntriesInMemoryAndSaysSo) {
  test::ScratchFolder folder;
  test::FaultyFileSystem fs;
  test_support::ManualClock clock;
  // Set before the log opens, so the fault meets the first write when the finished file is renamed
  // into place.
  fs.add_fault({test::FsStep::Rename, EIO, "app-log-v1.json", 0, 1});
  AppLog log(folder / "app-log-v1.json", 3, fs, clock);
  log.append(AppLogLevel::Info, AppLogSource::App, "first");
  // This returns true although the rename failed: it means that the writer has caught up, not that
  // the bytes reached the file.
  ASSERT_TRUE(log.wait_until_written(kWriteLimit));
  auto taken = log.snapshot();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->entries.size(), 1U);
  EXPECT_EQ(taken->storage_error, std::string(kAppLogWriteFailedText));

  // Later appends keep trying; a successful write does not clear the error.
  log.append(AppLogLevel::Info, AppLogSource::App, "second");
  ASSERT_TRUE(log.wait_until_written(kWriteLimit));
  // Both lines are there, so a write carries everything in memory and the line whose own write
  // failed is made up for.
  EXPECT_EQ(json::read_document<std::vector<Entry>>(test::read_bytes(folder / "app-log-v1.json"))->size(), 2U);
  EXPECT_EQ(log.snapshot()->storage_error, std::string(kAppLogWriteFailedText));
}

TEST(AppLogFaults, AFailedClearRemovesNothing) {
  test::ScratchFolder folder;
  test::FaultyFileSystem fs;
  test_support::ManualClock clock;
  AppLog log(folder / "app-log-v1.json", 3, fs, clock);
  log.append(AppLogLevel::Info, AppLogSource::App, "kept");
  ASSERT_TRUE(log.wait_until_written(kWriteLimit));
  // Added after the first line has reached the file, so that the fault meets the write made by
  // clear().
  fs.add_fault({test::FsStep::Rename, ENOSPC, "app-log-v1.json", 0, 1});
  const auto cleared = log.clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind, AppError::Kind::Io);
  // Memory and file must both still hold the line: a clear that fails halfway would leave the two
  // disagreeing.
  EXPECT_EQ(log.snapshot()->entries.size(), 1U);
  EXPECT_EQ(json::read_document<std::vector<Entry>>(test::read_bytes(folder / "app-log-v1.json"))->size(), 1U);
}

TEST_F(AppLogTest, ADamagedLockSilencesAppendsAndRefusesSnapshotAndClear) {
  auto log = open();
  log->damage_for_test();
  // These three calls return nothing, so on a damaged log they have no way to report failure and
  // must simply do nothing.
  log->append(AppLogLevel::Info, AppLogSource::App, "lost");
  log->prune();
  log->set_retention(5);
  // The two calls that do return a result give the same error as when no log is open.
  for (const auto& failure : {log->snapshot().error(), log->clear().error()}) {
    EXPECT_EQ(failure, AppError::io(std::string(kAppLogNotOpenText)));
  }
  // The wait must not hang on the dropped line, and the missing file shows that nothing was queued
  // for writing.
  ASSERT_TRUE(log->wait_until_written(kWriteLimit));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AppLogTest, ConcurrentAppendsLoseNothingAndTheFileAlwaysParses) {
  auto log = open();
  // 6 * 150 = 900 lines have to stay below kAppLogMaxEntries, or the oldest would be pushed out
  // and counted as lost. Thread and line number make each text different, so none fold.
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 150;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  // Reads the file over and over while it is being replaced; a half-written state would fail to
  // parse and be counted. A file that does not exist yet is normal before the first write.
  std::thread reader([&] {
    while (!done.load()) {
      if (!std::filesystem::exists(file)) continue;
      if (!json::read_document<std::vector<Entry>>(test::read_bytes(file))) unreadable.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        log->append(AppLogLevel::Info, AppLogSource::Runtime, fmt::format("thread {} line {}", t, i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto entries = stored(*log);
  // Set after stored() has waited for the writer, so the reader runs through all the writes. Both
  // kinds of thread are joined before the first ASSERT, since returning past a joinable
  // std::thread ends the process.
  done.store(true);
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  // Each thread's lines arrive in its own order.
  std::vector<int> next(kThreads, 0);
  for (const auto& entry : entries) {
    int t = 0;
    int i = 0;
    ASSERT_EQ(std::sscanf(entry.message.c_str(), "thread %d line %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(ProcessWideAppLog, DoesNothingBeforeItIsOpenedAndServesTheInstalledLog) {
  // With no log installed, the process-wide functions must do nothing or return the not-open
  // error, and the flush must succeed because nothing is waiting.
  storage::ScopedAppLogForTest none(nullptr);
  append_app_log(AppLogLevel::Info, AppLogSource::App, "nowhere");
  prune_app_log();
  set_app_log_retention(4);
  EXPECT_EQ(app_log_snapshot().error(), AppError::io(std::string(kAppLogNotOpenText)));
  EXPECT_EQ(clear_app_log().error(), AppError::io(std::string(kAppLogNotOpenText)));
  EXPECT_TRUE(flush_app_log(1ms));

  test::ScratchFolder folder;
  platform::LinuxFileSystem fs;
  test_support::ManualClock clock;
  AppLog log(folder / "app-log-v1.json", 3, fs, clock);
  // Declared after log, so it is destroyed first and the installed pointer does not outlive the
  // log.
  storage::ScopedAppLogForTest installed(&log);
  append_app_log(AppLogLevel::Warn, AppLogSource::Settings, "保存设置");
  ASSERT_TRUE(flush_app_log(kWriteLimit));
  EXPECT_EQ(app_log_snapshot()->entries.size(), 1U);
}

}  // namespace
}  // namespace brimvale::storage

namespace brimvale::storage {
namespace {

TEST(ProcessWideAppLog, ASecondOpeningLeavesTheFirstLogInstalled) {
  // Starts from no installed log, so that the first init_app_log below really is the first
  // opening.
  ScopedAppLogForTest restore_afterwards(nullptr);
  test::ScratchFolder first;
  test::ScratchFolder second;
  init_app_log(first / "app-log-v1.json", 3);
  AppLog* installed = installed_app_log();
  ASSERT_NE(installed, nullptr);
  // The second call differs in both path and days, so the checks below can tell whether either got
  // through: 7 days would show as 168 hours instead of 72.
  init_app_log(second / "app-log-v1.json", 7);
  EXPECT_EQ(installed_app_log(), installed);
  append_app_log(AppLogLevel::Info, AppLogSource::App, "started");
  // The flush comes before the file checks because the line is written in the background.
  ASSERT_TRUE(flush_app_log(std::chrono::seconds(20)));
  EXPECT_TRUE(std::filesystem::exists(first / "app-log-v1.json"));
  EXPECT_FALSE(std::filesystem::exists(second / "app-log-v1.json"));
  EXPECT_EQ(app_log_snapshot()->retention_hours, 72U);
}

}  // namespace
}  // namespace brimvale::storage
