/*
 * Runs the core's configuration check against a fake core whose output, exit code and delay are
 * scripted in JSON, and compares the resulting error with the expected one. Most tests go through
 * run_check, which writes a configuration into the bench's runtime folder and calls
 * test_core_config there; they then look for output files left behind. Others stop the check from
 * a second thread, run several candidates at once, or vary where the read-back window starts. The
 * last calls the summary function directly, without a process.
 */
#include "core/config_test.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime_support.h"
#include "text/hidden_secrets.h"

namespace brimvale::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreBench;
using ::testing::HasSubstr;

// Looks at the top level of the folder by name prefix; subfolders are not searched.
bool leaves_output_files(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(kOutputFilePrefix)) return true;
  }
  return false;
}

// The test command against a configuration file in the bench's runtime folder.
Result<void> run_check(CoreBench& bench, const CancellationNotice* cancel, const ConfigTestLimits& limits = {}) {
  // TRY hands a setup failure back as the result, so callers see it as an error of the check.
  const std::filesystem::path folder = TRY(bench.services().runtime_folder());
  const std::filesystem::path file = folder / "config.yaml";
  TRY(write_runtime_file(bench.services().fs, file, "mixed-port: 0\n"));
  const auto binary = find_core_binary(bench.services().host, std::nullopt);
  return test_core_config(bench.runner(), *binary, folder, file, cancel, limits);
}

// With a delay longer than the time limit this stands for a hang; with code 0 and no interruption
// the check would pass.
nlohmann::json scripted(const std::string& out, int code, int delay_ms = 0) {
  return {{"test", {{"stdout", out}, {"exitCode", code}, {"delayMs", delay_ms}}}};
}

TEST(CoreConfigTestTest, ReportsWhatTheCoreSaid) {
  // Puts 40 KiB between the early error line and the later one, so the early line lies outside the
  // part that is read back and the later one is reported.
  const std::string filler = [] {
    std::string text;
    while (text.size() < 40 * 1024) text += "level=info msg=\"loading something rather long\"\n";
    return text;
  }();
  const std::string geo = "level=fatal msg=\"can't download GeoSite.dat: Not Found\"\n";
  struct Case {
    std::string name;
    nlohmann::json control;
    bool with_cancel;
    std::optional<AppError> expected;
    // Only the hang is meant to meet the limit; the others get room for a loaded machine.
    std::chrono::seconds limit = 20s;
  };
  // An empty expected value means the check passes, except for "query redacted", which is judged
  // by its name below. The two geo cases have the same output and differ in whether a cancellation
  // notice is passed: with one the error is a subscription error, without one a configuration
  // error quoting the line. The 3 MiB case is scripted to exit with 0, so it is the size that
  // fails it. Blank lines are skipped, but the indent of "  odd output" is kept.
  const std::vector<Case> cases = {
      {"the fake's own check passes", nlohmann::json::object(), false, std::nullopt},
      {"error line after 40 KiB", scripted("first error: hidden early\n" + filler + "rules[0] error: proxy [x] not found\n", 1),
       false, AppError::config("rules[0] error: proxy [x] not found")},
      {"first non-blank line", scripted("\n   \n  odd output\nmore\n", 1), false, AppError::config("  odd output")},
      {"empty output", scripted("", 1), false, AppError::config("配置校验失败")},
      {"query redacted", scripted("error: GET https://h.example/s?token=abcdef failed\n", 1), false, std::nullopt},
      {"geo data in a subscription check", scripted(geo, 1), true, AppError::subscription("校验所需地理规则资源未就绪")},
      {"geo data in a start", scripted(geo, 1), false,
       AppError::config("level=fatal msg=\"can't download GeoSite.dat: Not Found\"")},
      {"too much output", scripted(std::string(3 * 1024 * 1024, 'z'), 0, 20000), false,
       AppError::runtime("Mihomo 校验日志超过 2 MiB，已终止校验进程")},
      {"a hang", scripted("", 0, 20000), false, AppError::runtime("Mihomo 配置校验超时（1 秒），已终止校验进程"), 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreBench bench(c.control);
    // Not requested in this test; its address alone selects the subscription wording.
    CancellationNotice notice;
    const auto started = std::chrono::steady_clock::now();
    auto result = run_check(bench, c.with_cancel ? &notice : nullptr, {.time_limit = c.limit});
    // The seven seconds are slack for starting and ending the process. The hang has a 1 second
    // limit and must return within 8, well before its scripted 20.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 7s);
    // Must come before the test on expected: this case has none and would otherwise be taken for
    // one that passes. The message must not contain the token's value.
    if (c.name == "query redacted") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, AppError::Kind::Config);
      EXPECT_EQ(result.error().text.find("abcdef"), std::string::npos);
    } else if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result) << result.error().text;
    }
    EXPECT_FALSE(leaves_output_files(bench.runtime_folder()));
  }
}

TEST(CoreConfigTestTest, CancellationAbandonsTheTest) {
  // If the request were ignored, the fake would exit with 0 after 20 seconds, inside the default
  // limit, and the check would pass.
  CoreBench bench(scripted("", 0, 20000));
  CancellationNotice notice;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    notice.request();
  });
  auto result = run_check(bench, &notice);
  // Join before the assertions: a failing ASSERT returns at once, and destroying a joinable thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::subscription("订阅任务已取消"));
  EXPECT_FALSE(leaves_output_files(bench.runtime_folder()));
}

TEST(CoreConfigTestTest, SessionEndStopsTheTest) {
  // Atomic because the closer thread writes it while the runner reads it, and declared before the
  // runner, whose callback holds a reference to it.
  std::atomic<std::uint64_t> word{0};
  CoreBench bench(scripted("", 0, 20000));
  // run_check uses the bench's own runner, so this test builds one that watches the word and
  // repeats the setup by hand.
  platform::ProcessRunner runner({.lifecycle_word = [&] { return word.load(); }});
  const std::filesystem::path folder = *bench.services().runtime_folder();
  ASSERT_TRUE(write_runtime_file(bench.services().fs, folder / "c.yaml", "mixed-port: 0\n"));
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    word = 2;
  });
  auto result = test_core_config(runner, *find_core_binary(bench.services().host, std::nullopt), folder,
                                 folder / "c.yaml", nullptr);
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::conflict("会话正在结束或安装更新，已停止核心检查"));
  EXPECT_FALSE(leaves_output_files(folder));
}

TEST(CoreConfigTestTest, HangEndsAtTheThirtySecondLimit) {
  // The delay is twice the default limit, so the limit ends the run; this test really takes about
  // thirty seconds.
  CoreBench bench(scripted("", 0, 60000));
  auto result = run_check(bench, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::runtime("Mihomo 配置校验超时（30 秒），已终止校验进程"));
  EXPECT_FALSE(leaves_output_files(bench.runtime_folder()));
}

TEST(CoreConfigTestTest, CandidatesTakeTurns) {
  CoreBench bench;
  // Run at the same time, each must be judged on its own text: one name serves every caller.
  std::vector<std::future<Result<void>>> runs;
  for (int i = 0; i < 4; ++i) {
    // launch::async forces separate threads; a deferred run would wait for get() and the calls
    // would not overlap. i is copied because the loop goes on changing it, while the bench is
    // declared before the futures and so outlives them.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return validate_config_with_core(bench.services(), i % 2 == 0 ? "mixed-port: 0\n" : "");
    }));
  }
  for (int i = 0; i < 4; ++i) {
    // Even runs have a valid text and odd ones an empty text, so a mixed-up candidate file would
    // show as a wrong verdict.
    auto result = runs[i].get();
    if (i % 2 == 0) {
      EXPECT_TRUE(result) << result.error().text;
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().text, HasSubstr("is empty"));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(bench.runtime_folder() / "candidate.yaml"));
  EXPECT_FALSE(leaves_output_files(bench.runtime_folder()));
}

// Only the end of the output is read back, and it may begin inside a secret or inside a file the core
// quoted: the end of that line is not shown, at whatever offset the window starts; a window that
// begins right after a line feed keeps its first line.
TEST(CoreConfigTestTest, TheReadBackWindowShowsNoLineItBeganInside) {
  const std::string secret = "S3rg5bD6pnvF3b1C";
  // Not tied to a bench, so the value holds for every run below and is reset at the end of the
  // test.
  set_current_controller_secret(secret);
  constexpr std::size_t kWindow = 256;
  const std::string last = "rules[0] error: proxy [x] not found\n";
  const auto summary = [&](const std::string& output) {
    CoreBench bench(scripted(output, 1));
    auto result = run_check(bench, nullptr, {.read_back = kWindow});
    return result ? std::string("passed") : result.error().text;
  };
  // Starts the window at each position inside the secret, from its second byte to its last.
  for (std::size_t offset = 1; offset < secret.size(); ++offset) {
    SCOPED_TRACE(offset);
    const std::string quoted = " error: quoted private-key: Wg";
    // Pads the line so that the secret's remainder, this rest and the last line fill the window
    // exactly. At offset 1 that is 15 + 205 + 36 = 256 bytes. The cut line contains "error:"
    // itself, so it would be reported if it were not dropped.
    const std::string rest = quoted + std::string(kWindow - (secret.size() - offset) - quoted.size() - 1 - last.size(), 'k') + "\n";
    const std::string output = std::string(100, 'p') + secret + rest + last;
    ASSERT_EQ(output.size() - kWindow, 100 + offset);
    EXPECT_EQ(summary(output), "rules[0] error: proxy [x] not found");
  }
  // 17 bytes of text, 202 dots and a line feed make 220, and the last line's 36 complete the 256.
  // The window therefore opens just after the line feed, and the earlier of its two error lines is
  // the one reported.
  const std::string whole = "first error: kept" + std::string(kWindow - 17 - 1 - last.size(), '.') + "\n";
  EXPECT_EQ(summary(std::string(50, 'p') + "\n" + whole + last), whole.substr(0, whole.size() - 1));
  set_current_controller_secret("");
}

TEST(CoreConfigTestTest, SummaryIsCutOnACharacterBoundary) {
  // There are 7 + 2040 = 2047 bytes before the three-byte character. A cut that falls inside it
  // moves back to its first byte, so the summary ends with the last a and holds no broken UTF-8.
  const std::string line = "error: " + std::string(2040, 'a') + "\xE4\xB8\xAD" + "tail";
  const std::string summary = summarize_config_test_output(line);
  EXPECT_EQ(summary, "error: " + std::string(2040, 'a'));
}

}  // namespace
}  // namespace brimvale::core
