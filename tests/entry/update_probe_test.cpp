// The update probe as an installer meets it: the real executables started with a command line.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/headless_run.h"
#include "support/program_run.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {
namespace {

constexpr const char* kProbeLine =
    "{\"arch\":\"x86_64\",\"identifier\":\"com.talqo.corvidstation\",\"os\":\"windows\",\"version\":\"0.7.54\"}\n";

struct ProbeCase {
  const char* label;
  std::vector<std::string> arguments;  // after the program path
  bool answers;
};

const ProbeCase kProbeCases[] = {
    {"exactly the switch", {"--brimvale-update-probe"}, true},
    {"no argument", {}, false},
    {"another argument after", {"--brimvale-update-probe", "--autostart"}, false},
    {"another argument before", {"--autostart", "--brimvale-update-probe"}, false},
    {"the switch twice", {"--brimvale-update-probe", "--brimvale-update-probe"}, false},
    {"with the installer cleanup", {"--brimvale-update-probe", "--installer-remove-login"}, false},
    {"capital first letter", {"--Brimvale-update-probe"}, false},
    {"capital last letter", {"--brimvale-update-probE"}, false},
    {"value appended", {"--brimvale-update-probe=x"}, false},
    {"empty value appended", {"--brimvale-update-probe="}, false},
    {"leading blank", {" --brimvale-update-probe"}, false},
    {"trailing blank", {"--brimvale-update-probe "}, false},
    {"single dash", {"-brimvale-update-probe"}, false},
    {"an empty argument", {""}, false},
};

// Both programs share the entry. Not answering, the desktop one refuses to start without its shell and
// the headless one starts and quits at once on its empty stdin: its setup says there is no session to
// resume, then it announces its shutdown (and the new, idle connection feedback its cleanup starts).
struct Program {
  const char* name;
  const char* started_output;
};
const Program kPrograms[] = {
    {"brimvale", ""},
    {"brimvale-headless", "{\"event\":\"session-resume-status\",\"payload\":{\"unexpectedExit\":false,\"phase\":\"idle\","
                          "\"message\":\"未记录需要恢复的运行状态。\"}}\n"
                          "{\"event\":\"app-lifecycle\",\"payload\":{\"generation\":1,\"phase\":\"closing\"}}\n"
                          "{\"event\":\"connection-feedback\",\"payload\":{\"revision\":1,\"operation\":1,\"phase\":\"idle\",\"mode\":\"manual\",\"health\":\"unchecked\",\"retrying\":false,\"elapsedMs\":0,\"issue\":null,\"checks\":[]}}\n"},
};

TEST(UpdateProbe, AnswersOnlyTheExactSwitchAsTheSingleArgument) {
  const test::ScratchFolder data_home;
  for (const Program& program : kPrograms) {
    for (const ProbeCase& probe : kProbeCases) {
      SCOPED_TRACE(std::string(program.name) + ": " + probe.label);
      ProgramLaunch launch{.path = build_path(program.name)};
      launch.environment = isolated_app_environment(data_home.path().string());
      launch.argv.push_back(launch.path);
      launch.argv.insert(launch.argv.end(), probe.arguments.begin(), probe.arguments.end());
      const ProgramRun run = run_program(launch);
      if (probe.answers) {
        EXPECT_EQ(run.out, kProbeLine);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_code, 0);
      } else {
        EXPECT_EQ(without_traffic_samples(run.out), program.started_output);
      }
    }
  }
}

TEST(UpdateProbe, ProgramPathIsNotLookedAt) {
  for (const char* argv0 : {"--brimvale-update-probe", "", "C:\\Program Files\\Brimvale\\brimvale.exe"}) {
    SCOPED_TRACE(argv0);
    const std::string path = build_path("brimvale");
    const ProgramRun answered = run_program({.path = path, .argv = {argv0, "--brimvale-update-probe"}});
    EXPECT_EQ(answered.out, kProbeLine);
    EXPECT_EQ(answered.exit_code, 0);
    // The switch as the program path alone is no probe: there is no argument after it.
    const ProgramRun alone = run_program({.path = path, .argv = {argv0}});
    EXPECT_EQ(alone.out, "");
  }
}

TEST(UpdateProbe, UnwritableOutputIsNotReportedAsAnswered) {
  for (Stream out : {Stream::Closed, Stream::DevFull}) {
    SCOPED_TRACE(out == Stream::Closed ? "stdout closed" : "stdout on /dev/full");
    const std::string path = build_path("brimvale");
    const ProgramRun run = run_program({.path = path, .argv = {path, "--brimvale-update-probe"}, .out = out});
    EXPECT_EQ(run.exit_code, 101);
  }
}

}  // namespace
}  // namespace brimvale::testing
