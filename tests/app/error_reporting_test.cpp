// The log line of a failed command, the table of which commands log, and the log's clear command.

#include "app/error_reporting.h"

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/installed_app_log.h"
#include "support/test_application.h"

#include "app/command_table.h"
#include "app/commands/app.h"
#include "app/dispatcher.h"
#include "platform/linux_file_system.h"
#include "storage/app_log.h"
#include "support/manual_clock.h"
#include "support/scratch_folder.h"
#include "util/json_write.h"

namespace brimvale::app {
namespace {

using namespace std::chrono_literals;

// Checks how a failed command is turned into the reply for its caller and into one log line that
// carries only an error code and a stage, and which commands log at all. The tests share one
// fixture that brings an installed log, its folder and a manual clock; each alias of it gives a
// group of tests its own suite name. Tests of the state before the log is opened install a null
// log instead. The commands that clear and read the log are called by name, so their replies are
// checked as JSON.
struct LoggedFixture : ::testing::Test, test::InstalledAppLog {};

using ReportCommandError = LoggedFixture;

TEST_F(ReportCommandError, WritesExactlyOneLineOfCodeAndStageAndReturnsTheSameWords) {
  struct Case {
    AppError error;
    std::string_view line;
  };
  // The code alone does not fix the stage: ProxyChanged and conflict both give STATE_CONFLICT, but
  // the first at stage platform and the second at stage state. A new case needs both words
  // checked.
  const Case cases[] = {
      {AppError::tun_startup(TunStage::Cancelled, "d", true), "操作失败：TUN_START_FAILED（tun_cancelled）"},
      {AppError::tun_startup(TunStage::Route, "d", false), "操作失败：TUN_START_FAILED（tun_route）"},
      {AppError::startup(StartupFailure::PortInUse, "7890"), "操作失败：CORE_ERROR（runtime）"},
      {AppError::startup(StartupFailure::CoreNotReady, "x"), "操作失败：CORE_ERROR（runtime）"},
      {AppError::startup(StartupFailure::ProxyChanged, "x"), "操作失败：STATE_CONFLICT（platform）"},
      {AppError::startup(StartupFailure::ProxyApply, "x", true), "操作失败：PLATFORM_ERROR（platform）"},
      {AppError::invalid_input("x"), "操作失败：INVALID_INPUT（input）"},
      {AppError::not_found("x"), "操作失败：NOT_FOUND（storage）"},
      {AppError::conflict("x"), "操作失败：STATE_CONFLICT（state）"},
      {AppError::io("x"), "操作失败：IO_ERROR（storage）"},
      {AppError::subscription("https://sub.example/api?token=secret123"), "操作失败：SUBSCRIPTION_ERROR（subscription）"},
      {AppError::update("x"), "操作失败：UPDATE_ERROR（update）"},
      {AppError::config("x"), "操作失败：CONFIG_ERROR（config）"},
      {AppError::runtime("x"), "操作失败：CORE_ERROR（runtime）"},
      {AppError::network_preflight("x", true), "操作失败：NETWORK_CHECK_FAILED（network）"},
      {AppError::platform("x"), "操作失败：PLATFORM_ERROR（platform）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Several cases produce the same line, such as PortInUse, CoreNotReady and runtime. Emptying
    // the log each round makes the count of one below belong to this case alone.
    ASSERT_TRUE(log.clear().has_value());
    const CommandError returned = report_command_error(c.error);
    EXPECT_EQ(returned, to_command_error(c.error));
    // Rebuilt from the returned value, not from the input, so the reply to the caller and the
    // logged line cannot drift apart unnoticed.
    const std::string words = fmt::format("操作失败：{}（{}）", error_code_word(returned.code),
                                          error_stage_word(returned.stage));
    EXPECT_EQ(words, c.line);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].message, c.line);  // the error's own text never reaches the log
    EXPECT_EQ(logged[0].level, "error");
    EXPECT_EQ(logged[0].source, "应用");
  }
}

TEST_F(ReportCommandError, TwoIdenticalFailuresFoldIntoOneGrowingLine) {
  (void)report_command_error(AppError::conflict("a"));
  // The second failure comes at a later time and with another text, "b" instead of "a". It still
  // folds, since the logged line holds only code and stage: one entry, count 2.
  clock.advance(5s);
  (void)report_command_error(AppError::conflict("b"));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].count, 2U);
}

TEST(ReportCommandErrorWithoutLog, StillConverts) {
  // With no log installed, reporting must still hand back the converted error.
  storage::ScopedAppLogForTest none(nullptr);
  const AppError error = AppError::io("disk");
  EXPECT_EQ(report_command_error(error), to_command_error(error));
}

TEST(CommandFailureLogging, CoversEveryCommandOnceInFiveDisjointGroups) {
  const auto rows = command_failure_logging();
  std::set<std::string_view> names;
  // Indexed by the numeric value of the logging rule, so the values must run from 0 to 4; a sixth
  // rule needs a larger array first.
  std::size_t per_group[5] = {};
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.command).second) << row.command << " appears twice";
    ++per_group[static_cast<std::size_t>(row.logging)];
    EXPECT_EQ(failure_logging_of(row.command), row.logging);
  }
  // Must equal the sum of the group sizes below, 45 + 10 + 7 + 31 + 9 = 102. A new command changes
  // this number and one group.
  EXPECT_EQ(names.size(), 102U);
  // The sizes of the groups: every failure, guarded body failures, guarded never, unlogged, cannot fail.
  EXPECT_EQ(std::vector<std::size_t>(std::begin(per_group), std::end(per_group)),
            (std::vector<std::size_t>{45, 10, 7, 31, 9}));
  // Every command the dispatcher serves has its rule.
  for (const auto& entry : command_table()) EXPECT_TRUE(failure_logging_of(entry.name).has_value()) << entry.name;
  // The last two rows have no rule: one is a function's name and not a command, the other differs
  // from app_info only in its capital letter, so the lookup is case-sensitive.
  const std::pair<std::string_view, std::optional<FailureLogging>> spot_checks[] = {
      {"application_logs", FailureLogging::GuardedNeverLogs},
      {"clear_application_logs", FailureLogging::ReturnsUnlogged},
      {"get_settings", FailureLogging::ReportsBodyFailures},
      {"start_active_profile", FailureLogging::ReportsEveryFailure},
      {"app_info", FailureLogging::CannotFail},
      {"probe_mihomo", FailureLogging::GuardedNeverLogs},
      {"apply_domain_route", FailureLogging::ReturnsUnlogged},
      {"report_command_error", std::nullopt},
      {"App_info", std::nullopt},
  };
  for (const auto& [name, expected] : spot_checks) EXPECT_EQ(failure_logging_of(name), expected) << name;
}

class NoReportEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Nothing runs the io_context, so the command has to reply before invoke_command returns; a later
// reply would leave the answer empty.
std::string run_clear() {
  asio::io_context tasks;
  NoReportEvents events;
  CommandContext context{events, tasks.get_executor()};
  std::string answer;
  invoke_command(command_table(), context, "clear_application_logs", brimvale::json::Value{brimvale::json::Object{}},
                 [&](CommandReply reply) {
                   // The prefix keeps a successful null reply, "ok null", apart from an error's
                   // JSON.
                   answer = reply ? "ok " + to_compact_json(*reply) : "err " + to_compact_json(reply.error());
                 });
  return answer;
}

using ClearApplicationLogs = LoggedFixture;

TEST_F(ClearApplicationLogs, EmptiesTheLogAndAnswersNull) {
  log.append(storage::AppLogLevel::Info, storage::AppLogSource::App, "a");
  EXPECT_EQ(run_clear(), "ok null");
  // Read straight after the reply without waiting, so the emptied file must be on disk before the
  // command answers.
  EXPECT_EQ(test::read_bytes(folder / "app-log-v1.json"), "[]");
  EXPECT_TRUE(lines().empty());
}

TEST(ClearApplicationLogsBeforeOpen, FailsWithTheStorageErrorAndLogsNothing) {
  storage::ScopedAppLogForTest none(nullptr);
  const std::string answer = run_clear();
  EXPECT_TRUE(answer.starts_with("err ")) << answer;
  // Matches key and value together, which relies on the compact form without spaces.
  EXPECT_NE(answer.find(R"("code":"IO_ERROR")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("stage":"storage")"), std::string::npos) << answer;
  EXPECT_NE(answer.find("应用日志尚未初始化"), std::string::npos) << answer;
}

}  // namespace
}  // namespace brimvale::app

namespace brimvale::app {
namespace {

using ApplicationLogs = LoggedFixture;

TEST_F(ApplicationLogs, AnswersTheSnapshotAndBeforeOpenTheStorageErrorUnlogged) {
  // Taken before the append; the manual clock stands still, so the entry carries exactly this
  // time.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  log.append(storage::AppLogLevel::Warn, storage::AppLogSource::LocalRoute, "路由已更新");
  test::TestApplication fixture;
  const auto answer = fixture.call("application_logs");
  ASSERT_TRUE(answer.has_value());
  // Comparing the whole text also pins the order of the keys. Doubled braces are literal ones for
  // fmt; the single pair takes the timestamp.
  EXPECT_EQ(to_compact_json(*answer),
            fmt::format(R"({{"entries":[{{"timestamp":{},"level":"warn","source":"本地路由","message":"路由已更新",)"
                        R"("count":1}}],"retentionHours":72,"maxBytes":262144,"storageError":null}})",
                        now));
  // Removes the log while the application lives on, so the command has to look it up on each call.
  storage::ScopedAppLogForTest none(nullptr);
  const auto refused = fixture.call("application_logs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()["code"], "IO_ERROR");
  EXPECT_EQ(refused.error()["message"], "文件操作失败: 应用日志尚未初始化");
}

}  // namespace
}  // namespace brimvale::app
