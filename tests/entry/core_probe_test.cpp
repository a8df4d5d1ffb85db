// The core's probe and status as a caller of the headless driver meets them: where the core is found,
// which version it reports, and how often it is asked.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_core_harness.h"
#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"
#include "support/script_folder.h"

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Starts the headless driver with a chosen environment and compares its probe answers with what a
// fake core does. The first two tests hand over all input at once and judge the finished output;
// the third keeps the driver running, so that the core can change between two probes. The fake
// core writes each invocation to a journal file, and version_probes counts those entries to tell a
// remembered version from a fresh one.
constexpr const char* kProbeLine = R"({"id":"probe","command":"probe_mihomo"})";

// The isolated surroundings with `changes` put over them.
Environment environment_for(const test::ScratchFolder& home, const Environment& changes) {
  return headless_environment(home.path(), changes);
}

// The path serves both as the file to run and as argv[0]. With no input given, the caller sends
// its lines later through RunningProgram.
ProgramLaunch headless(const Environment& environment, std::string input = {}) {
  const std::string path = build_path("brimvale-headless");
  return {.path = path, .argv = {path}, .input = std::move(input), .environment = environment};
}

// The answer to request `id`, skipping the events before it.
Json answer_to(RunningProgram& program, std::string_view id) {
  // The 20 seconds apply to each line read, not to the whole wait, so events that keep coming
  // extend it.
  while (const auto line = program.read_line(20s)) {
    const Json parsed = Json::parse(*line);
    // contains() has to come first: parsed is const, and operator[] on a const object must not be
    // given a missing key.
    if (parsed.contains("id") && parsed["id"] == id) return parsed;
  }
  ADD_FAILURE() << "no answer to " << id;
  // The null value makes the get<std::string>() in probed_version throw, so a missing answer ends
  // that test instead of passing as an empty version.
  return {};
}

// Counts the journal's invocation entries and expects "-v" as the last argument of each, so a
// start of the core for another purpose fails the test too.
std::size_t version_probes(const std::string& journal) {
  std::size_t count = 0;
  for (const auto& entry : fake_core::read_journal(journal)) {
    if (entry["kind"] == "invocation") {
      EXPECT_EQ(entry["argv"].back(), "-v");
      ++count;
    }
  }
  return count;
}

TEST(CoreProbe, WithoutACoreAnywhereTheProbeAndTheStatusSaySo) {
  const test::ScratchFolder home;
  // The empty PATH keeps a core installed on the test machine from being found.
  const ProgramRun run = run_program(headless(environment_for(home, {{"PATH", ""}}),
                                              std::string(kProbeLine) + "\n" +
                                                  R"({"id":"status","command":"runtime_status"})" + "\n"));
  const auto lines = text_lines(without_traffic_samples(run.out));
  ASSERT_EQ(lines.size(), 5U) << run.out << run.err;
  // Both are answered before the end of the input quits the application.
  EXPECT_EQ(lines[3], kClosingEvent);
  EXPECT_EQ(lines[4], kQuitFeedbackEvent);
  Json status;
  for (const auto& line : lines) {
    if (line.starts_with(R"({"id":"probe")")) {
      EXPECT_EQ(line, R"({"id":"probe","ok":{"available":false,"path":null,"version":null,"message":"未找到 Mihomo sidecar"}})");
    } else if (line.starts_with(R"({"id":"status")")) {
      // If no status line came, status stays null and the expectations below fail, since null
      // equals neither false nor a string.
      status = Json::parse(line)["ok"];
    }
  }
  EXPECT_EQ(status["binaryAvailable"], false);
  EXPECT_TRUE(status["binaryPath"].is_null());
  EXPECT_EQ(status["phase"], "stopped");
  EXPECT_EQ(status["message"], "未找到 Mihomo sidecar");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(CoreProbe, TwoProbesAtOnceRunTheCoreOnce) {
  const test::ScratchFolder home;
  const std::string journal = (home / "journal.jsonl").string();
  const std::string core = fake_core::fake_core_path();
  const ProgramRun run = run_program(
      headless(environment_for(home, {{"MIHOMO_BIN", core}, {"PATH", ""}, {"FAKE_MIHOMO_JOURNAL", journal}}),
               R"({"id":1,"command":"probe_mihomo"})"
               "\n"
               R"({"id":2,"command":"probe_mihomo"})"
               "\n"));
  const auto lines = text_lines(without_traffic_samples(run.out));
  ASSERT_EQ(lines.size(), 5U) << run.out << run.err;
  const fake_core::TempDir dir;
  // The expected version comes from running the fake directly, so the test does not depend on its
  // wording. Only the first line counts; without a line feed, find returns npos and substr takes
  // the whole output.
  const std::string version_output = fake_core::run_fake({"-v"}, dir.path()).out;
  const Json found = {{"available", true},
                      {"path", core},
                      {"version", version_output.substr(0, version_output.find('\n'))},
                      {"message", "已找到 Mihomo 内核"}};
  EXPECT_TRUE(lines[0].starts_with(R"({"event":"session-resume-status")")) << lines[0];
  EXPECT_EQ(Json::parse(lines[1])["ok"], found);
  EXPECT_EQ(Json::parse(lines[2])["ok"], found);
  EXPECT_EQ(lines[3], kClosingEvent);
  EXPECT_EQ(lines[4], kQuitFeedbackEvent);
  // Two full answers, one invocation: the second request shared the result of the first.
  EXPECT_EQ(version_probes(journal), 1U);
}

TEST(CoreProbe, TheSameFileIsNotAskedAgainButAReplacedOneIs) {
  const test::ScratchFolder home;
  const ScriptFolder scripts;
  const std::string journal = (scripts / "journal.jsonl").string();
  const auto set_version = [&](std::string_view version) {
    (void)scripts.write_file("control.json", Json{{"version", version}, {"journal", journal}}.dump());
  };
  set_version("v1.0.0");
  const std::string launcher = fake_core::fake_core_launcher((scripts / "control.json").string());
  const std::filesystem::path core = scripts.write_script("bin/mihomo", launcher);
  RunningProgram program(headless(environment_for(home, {{"MIHOMO_BIN", core.string()}, {"PATH", ""}})));

  const auto probed_version = [&] {
    program.send_line(kProbeLine);
    return answer_to(program, "probe")["ok"]["version"].get<std::string>();
  };
  EXPECT_TRUE(probed_version().starts_with("Mihomo Meta v1.0.0 "));
  // The core would now say something else, but the file is the one already asked.
  set_version("v2.0.0");
  EXPECT_TRUE(probed_version().starts_with("Mihomo Meta v1.0.0 "));
  // The control file changed but the core file did not, so the old version is repeated and the
  // journal still holds one invocation.
  EXPECT_EQ(version_probes(journal), 1U);

  // A new file under the same name: the same bytes, yet another file.
  const std::filesystem::path replacement = scripts.write_script("bin/mihomo.new", launcher);
  // rename puts the new file in place in one step, so the path in MIHOMO_BIN is never without a
  // file.
  std::filesystem::rename(replacement, core);
  EXPECT_TRUE(probed_version().starts_with("Mihomo Meta v2.0.0 "));
  EXPECT_EQ(version_probes(journal), 2U);

  const ProgramRun rest = program.finish();
  // Only the two closing events are left, because answer_to has already read the lines before
  // them.
  EXPECT_EQ(without_traffic_samples(rest.out), std::string(kClosingEvent) + "\n" + kQuitFeedbackEvent + "\n");
  EXPECT_EQ(rest.exit_code, 0);
}

}  // namespace
}  // namespace brimvale::testing
