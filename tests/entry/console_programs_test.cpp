// The two console programs: one fixed line on stderr and a fixed exit code, whatever they are given.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.h"

namespace brimvale::testing {
namespace {

// Runs two helper executables as child processes and checks the stdout, stderr and exit code of
// each. The first test crosses the rows of kPrograms with those of kArgumentSets, 2 x 4 = 8 runs;
// the second crosses the programs with two unusable stderr streams, 4 runs. Both build their
// launches through launch_of, so another program or argument set needs only a table row.
struct ConsoleProgram {
  const char* name;
  const char* line;
  int exit_code;
};

const ConsoleProgram kPrograms[] = {
    {"brimvale_tun_helper",
     "Windows TUN runs inside the elevated Brimvale application session. No TUN helper service is installed; quit "
     "the app from its tray menu and choose Run as administrator.\n",
     1},
    {"brimvale_login_helper", "Brimvale native login launcher is only used on macOS\n", 0},
};

const std::vector<std::string> kArgumentSets[] = {{}, {"--autostart"}, {"--brimvale-update-probe"}, {"a", "", "b c"}};

ProgramLaunch launch_of(const ConsoleProgram& program, const std::vector<std::string>& arguments, Stream err) {
  ProgramLaunch launch{.path = build_path(program.name), .input = "input that is never read\n", .err = err};
  // argv[0] is the program's own path, so the argument count in the trace message leaves it out.
  launch.argv.push_back(launch.path);
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  return launch;
}

TEST(ConsolePrograms, WriteTheirLineAndExitWithTheirCodeWhateverTheArguments) {
  for (const ConsoleProgram& program : kPrograms) {
    for (const auto& arguments : kArgumentSets) {
      SCOPED_TRACE(std::string(program.name) + " with " + std::to_string(arguments.size()) + " arguments");
      const ProgramRun run = run_program(launch_of(program, arguments, Stream::Captured));
      EXPECT_EQ(run.err, program.line);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.exit_code, program.exit_code);
    }
  }
}

TEST(ConsolePrograms, UnwritableStderrEndsWith101) {
  for (const ConsoleProgram& program : kPrograms) {
    for (Stream err : {Stream::Closed, Stream::DevFull}) {
      SCOPED_TRACE(std::string(program.name) + (err == Stream::Closed ? " stderr closed" : " stderr on /dev/full"));
      const ProgramRun run = run_program(launch_of(program, {}, err));
      EXPECT_EQ(run.out, "");
      // 101 takes the place of both table codes, 1 and 0: even the login helper, which otherwise
      // ends with 0, reports that its line could not be written.
      EXPECT_EQ(run.exit_code, 101);
    }
  }
}

}  // namespace
}  // namespace brimvale::testing
