#pragma once
// Runs one of our executables as a child process and collects what it wrote.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// How one of the child's output streams is set up.
enum class Stream : std::uint8_t { Captured, Closed, DevFull };

struct ProgramLaunch {
  std::string path = {};
  std::vector<std::string> argv = {};  // argv[0] included; empty means just the path
  std::string input = {};         // written to the child's stdin, which is then closed
  Stream out = Stream::Captured;
  Stream err = Stream::Captured;
  // Variables set (or replaced) in the child's environment; the rest is ours.
  Environment environment = {};
};

struct ProgramRun {
  int exit_code = -1;  // the exit status, or 128 + signal when the child was killed by one
  std::string out;
  std::string err;
};

[[nodiscard]] ProgramRun run_program(const ProgramLaunch& launch);

// The application's surroundings inside `home` alone: its data and configuration folders (the login
// item's store lives there), no core named by the environment, and no preferred language (the
// locale variables empty, so a preference "system" resolves the same everywhere).
[[nodiscard]] Environment isolated_app_environment(const std::string& home);

// Our environment with `overrides` put in place of, or after, the variables of the same name, as
// NAME=VALUE texts.
[[nodiscard]] std::vector<std::string> merged_environment(const Environment& overrides);

// The path of an executable in the build folder.
[[nodiscard]] std::string build_path(const std::string& name);

}  // namespace brimvale::testing
