// The headless driver as a test or tool meets it: requests on stdin, one answer line each on stdout.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

constexpr const char* kAppInfo =
    "{\"productName\":\"Brimvale\",\"version\":\"0.7.54\",\"targetOs\":\"windows\",\"targetArch\":\"x86_64\"}";

// The setup step's resumption decision for a first start, which recorded no running core.
constexpr const char* kResumeIdleEvent =
    "{\"event\":\"session-resume-status\",\"payload\":{\"unexpectedExit\":false,\"phase\":\"idle\","
    "\"message\":\"未记录需要恢复的运行状态。\"}}";

// Each run gets a data folder of its own, so runs never meet as a second start of one another.
ProgramRun drive(const std::string& input) {
  const test::ScratchFolder data_home;
  const std::string path = build_path("brimvale-headless");
  return run_program({.path = path,
                      .argv = {path, std::string(kStartUpdateCheckPastTheRun)},
                      .input = input,
                      .environment = isolated_app_environment(data_home.path().string())});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(HeadlessDriver, AnswersEachRequestLineInOrderAndEndsWithItsInput) {
  const ProgramRun run = drive(
      "{\"id\":1,\"command\":\"app_info\",\"args\":{}}\n"
      "{\"id\":2,\"command\":\"Get_settings\",\"args\":{}}\n"
      "this is not a request\n"
      "{\"id\":{\"k\":[true,null]},\"command\":\"app_info\",\"args\":{}}\n"
      "{\"id\":\"last\",\"command\":\"app_info\",\"args\":{}}");  // no final line feed
  ASSERT_TRUE(run.out.ends_with("\n"));
  const auto lines = lines_of(without_traffic_samples(run.out));
  // The end of the input quits as the tray does: the shutdown's announcement and what it resets come last.
  ASSERT_EQ(lines.size(), 8U) << run.out;
  EXPECT_EQ(lines[0], kResumeIdleEvent);
  EXPECT_EQ(lines[1], std::string("{\"id\":1,\"ok\":") + kAppInfo + "}");
  EXPECT_EQ(lines[2], "{\"id\":2,\"err\":\"Command Get_settings not found\"}");
  EXPECT_TRUE(lines[3].starts_with("{\"id\":null,\"err\":\"malformed request line: ")) << lines[3];
  EXPECT_EQ(lines[4], std::string("{\"id\":{\"k\":[true,null]},\"ok\":") + kAppInfo + "}");
  EXPECT_EQ(lines[5], std::string("{\"id\":\"last\",\"ok\":") + kAppInfo + "}");
  EXPECT_EQ(lines[6], kClosingEvent);
  EXPECT_EQ(lines[7], kQuitFeedbackEvent);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(HeadlessDriver, ALineLongerThanTheBridgeLimitIsRefusedAndTheNextRequestIsAnswered) {
  const std::string huge = "{\"id\":1,\"command\":\"app_info\",\"args\":{\"x\":\"" +
                           std::string(std::size_t{128} * 1024 * 1024, 'a') + "\"}}\n";
  const ProgramRun run = drive(huge + "{\"id\":2,\"command\":\"app_info\",\"args\":{}}\n");
  const auto lines = lines_of(without_traffic_samples(run.out));
  ASSERT_EQ(lines.size(), 5U) << run.out.substr(0, 400);
  EXPECT_EQ(lines[0], kResumeIdleEvent);
  EXPECT_EQ(lines[1], "{\"id\":null,\"err\":\"malformed request line: longer than the limit\"}");
  EXPECT_EQ(lines[2], std::string("{\"id\":2,\"ok\":") + kAppInfo + "}");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(HeadlessDriver, LifecycleAndLocaleReadTheProcessState) {
  const ProgramRun run = drive(
      "{\"id\":1,\"command\":\"app_lifecycle_status\",\"args\":{}}\n"
      "{\"id\":2,\"command\":\"app_locale\",\"args\":{}}\n");
  const auto lines = lines_of(without_traffic_samples(run.out));
  ASSERT_EQ(lines.size(), 5U) << run.out;
  EXPECT_EQ(lines[0], kResumeIdleEvent);
  // Nothing has changed the word yet. A first start follows the system's language, which names none
  // here, and leaves the choice to the page.
  EXPECT_EQ(lines[1], "{\"id\":1,\"ok\":{\"generation\":0,\"phase\":\"open\"}}");
  EXPECT_EQ(lines[2],
            "{\"id\":2,\"ok\":{\"preference\":\"system\",\"language\":\"en\",\"formatLocale\":\"en\","
            "\"selectionPending\":true}}");
  EXPECT_EQ(lines[3], kClosingEvent);
  EXPECT_EQ(lines[4], kQuitFeedbackEvent);
}

TEST(HeadlessDriver, EmptyInputQuitsAtOnce) {
  const ProgramRun run = drive("");
  EXPECT_EQ(without_traffic_samples(run.out),
            std::string(kResumeIdleEvent) + "\n" + kClosingEvent + "\n" + kQuitFeedbackEvent + "\n");
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace brimvale::testing
