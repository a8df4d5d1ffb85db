#pragma once
// Runs one of our executables as a child process and collects what it wrote.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace brimvale::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// How one of the child's output streams is set up.
enum class Stream : std::uint8_t { Captured, Closed, DevFull, Discarded };  // Discarded: to /dev/null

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

// One of our executables kept running for a conversation: the test writes a line, reads what came
// back and may act before the next one. `launch.input` is written first. A child still running when
// the object ends is killed.
class RunningProgram {
 public:
  explicit RunningProgram(const ProgramLaunch& launch);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Writes `line` and a line feed to the child's stdin.
  void send_line(std::string_view line);
  // The next line of stdout without its line feed; none when `limit` passed or the output ended first.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Reads whatever either output has within `limit`, keeping it for the next reads.
  void collect(std::chrono::milliseconds limit) { (void)pump(limit); }
  // Closes stdin, collects the rest of both outputs and waits for the exit (a child still writing after
  // `limit`, a minute unless said, is killed).
  [[nodiscard]] ProgramRun finish(std::chrono::milliseconds limit = std::chrono::minutes(1));

 private:
  void write_input(std::string_view bytes);
  // Reads whatever either output has within `limit`; false when nothing more can come.
  bool pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  bool reaped_ = false;
};

// The application's surroundings inside `home` alone: its data and configuration folders (the login
// item's store lives there), no core named by the environment, and no preferred language (the
// locale variables empty, so a preference "system" resolves the same everywhere), the Codex
// configuration folder inside it too, and no proxy variables.
[[nodiscard]] Environment isolated_app_environment(const std::string& home);

// Our environment with `overrides` put in place of, or after, the variables of the same name, as
// NAME=VALUE texts.
[[nodiscard]] std::vector<std::string> merged_environment(const Environment& overrides);

// The path of an executable in the build folder.
[[nodiscard]] std::string build_path(const std::string& name);

}  // namespace brimvale::testing
