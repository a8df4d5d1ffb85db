/*
 * Starts child programs with posix_spawn, their standard streams tied to pipes, files or nothing,
 * and collects output and exit code. spawn_child() does the set-up for both ways of running:
 * run_program() feeds the input, drains the outputs and waits in one call, while RunningProgram
 * keeps the pipes open so that a test can talk to the child line by line. A descriptor of -1 means
 * closed throughout, and poll skips such entries, which is what lets the loops run until the
 * streams have ended.
 */
#include "support/program_run.h"
#include "support/build_paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brimvale::testing {

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of children; the copies that dup2 makes for the standard
  // streams do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

// Resetting to -1 makes a second close harmless, which the destructor after finish() relies on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Only records what the child is to do; the actions run in it, in the order added, before the
// program starts.
void set_up_stream(posix_spawn_file_actions_t& actions, Stream how, int target, const Pipe& pipe) {
  switch (how) {
    case Stream::Captured:
      posix_spawn_file_actions_adddup2(&actions, pipe.write_end, target);
      break;
    case Stream::Closed:
      posix_spawn_file_actions_addclose(&actions, target);
      break;
    case Stream::DevFull:
      // Every write to /dev/full fails with "no space left", which lets a test see how a program
      // handles failing output.
      posix_spawn_file_actions_addopen(&actions, target, "/dev/full", O_WRONLY, 0);
      break;
    case Stream::Discarded:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
      break;
  }
}

// Appends what one read of a ready output gives; the end of the stream closes it.
void drain(const pollfd& polled, int& fd, std::string& text) {
  // Any event counts, not only POLLIN: a hang-up without data is reported as POLLHUP alone, and
  // the read has to see it to close the stream.
  if (fd < 0 || polled.revents == 0) return;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    close_fd(fd);
  } else {
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Feeds stdin and drains both outputs together, so no pipe fills up while another waits.
void exchange(int& in, std::string_view input, int& out, std::string& out_text, int& err, std::string& err_text) {
  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (in >= 0 && fds[0].revents != 0) {
      // Empty input skips the write and closes stdin at once, so the child sees its end. A failed
      // write, as when the child has already gone, closes it as well and the outputs are still
      // drained.
      const ssize_t n = input.empty() ? 0 : ::write(in, input.data(), input.size());
      if (n < 0 || input.empty()) {
        close_fd(in);
      } else {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) close_fd(in);
      }
    }
    drain(fds[1], out, out_text);
    drain(fds[2], err, err_text);
  }
}

}  // namespace

std::vector<std::string> merged_environment(const Environment& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [text](const auto& variable) {
      // The "=" is part of the comparison, so an override of LANG replaces "LANG=C" and leaves
      // "LANGUAGE=de" alone.
      return text.starts_with(variable.first + "=");
    });
    if (!replaced) out.emplace_back(text);
  }
  // An override with an empty value is still set in the child, as "NAME=", not removed.
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::string build_path(const std::string& name) { return std::string(brimvale::test::build_dir()) + "/" + name; }

namespace {

struct SpawnedChild {
  pid_t pid = -1;
  int in = -1;   // the write end of its stdin
  int out = -1;  // the read ends of its outputs (-1 when not captured)
  int err = -1;
};

SpawnedChild spawn_child(const ProgramLaunch& launch) {
  // A child that exits before reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
  set_up_stream(actions, launch.out, STDOUT_FILENO, out);
  set_up_stream(actions, launch.err, STDERR_FILENO, err);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child's SIGPIPE is put back to its default
  // here.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The pointer arrays below refer into these strings, which therefore must stay alive and
  // unchanged until posix_spawn returns. Without arguments the path serves as argv[0].
  std::vector<std::string> argv_text = launch.argv.empty() ? std::vector<std::string>{launch.path} : launch.argv;
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment_text = merged_environment(launch.environment);
  std::vector<char*> environment;
  for (auto& variable : environment_text) environment.push_back(variable.data());
  environment.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, launch.path.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent has to let go of the child's ends: while it held a write end itself, reading the
  // outputs would never reach their end. An output that is not captured has no writer left after
  // this and ends at the first read.
  close_fd(in.read_end);
  close_fd(out.write_end);
  close_fd(err.write_end);
  if (spawned != 0) {
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(err.read_end);
    // posix_spawn returns its error number and need not set errno.
    throw std::runtime_error("posix_spawn " + launch.path + ": " + std::strerror(spawned));
  }
  return {pid, in.write_end, out.read_end, err.read_end};
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProgramRun run_program(const ProgramLaunch& launch) {
  SpawnedChild child = spawn_child(launch);
  ProgramRun run;
  exchange(child.in, launch.input, child.out, run.out, child.err, run.err);
  run.exit_code = wait_exit_code(child.pid);
  return run;
}

RunningProgram::RunningProgram(const ProgramLaunch& launch) {
  const SpawnedChild child = spawn_child(launch);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
  // Stdin stays open after the initial input, so send_line() can add to it; only finish() or the
  // destructor closes it.
  write_input(launch.input);
}

RunningProgram::~RunningProgram() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // Once reaped, the process number may belong to another process and must not be signalled.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait_exit_code(pid_);
}

void RunningProgram::send_line(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  write_input(bytes);
}

void RunningProgram::write_input(std::string_view rest) {
  while (!rest.empty()) {
    // A write may take only part of the text. After finish() the descriptor is -1, so further
    // input ends in the exception below.
    const ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write to the child: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RunningProgram::pump(std::chrono::milliseconds limit) {
  // False means that both outputs have ended; a timeout or an interrupted poll still gives true,
  // and the caller has to watch its own deadline.
  if (out_ < 0 && err_ < 0) return false;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
  if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  if (ready > 0) {
    // Both streams are drained whichever one is wanted, so error output does not fill its pipe
    // while a test waits for a line.
    drain(fds[0], out_, out_text_);
    drain(fds[1], err_, err_text_);
  }
  return true;
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The buffer is searched before the deadline and the end of the stream are checked, so lines
    // already received are returned even with a zero limit. A last piece without a line break
    // stays in the buffer for finish().
    if (const std::size_t end = out_text_.find('\n'); end != std::string::npos) {
      std::string line = out_text_.substr(0, end);
      out_text_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    (void)pump(left);
  }
}

ProgramRun RunningProgram::finish(std::chrono::milliseconds limit) {
  // Tells a child that reads to the end of its input that no more is coming.
  close_fd(in_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Short waits, so the deadline is looked at about every 100 ms even when the child is silent.
  while (pump(std::chrono::milliseconds(100))) {
    // A child that does not end on its own is ended, so the test fails instead of hanging.
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
  }
  ProgramRun run;
  // Holds only the output that read_line() has not already taken.
  run.out = std::exchange(out_text_, {});
  run.err = std::exchange(err_text_, {});
  run.exit_code = wait_exit_code(pid_);
  reaped_ = true;
  return run;
}

// Meant as overrides for merged_environment(): the folders move below the given home, and the
// empty values take the place of whatever the machine running the test has set.
Environment isolated_app_environment(const std::string& home) {
  return {
      {"XDG_DATA_HOME", home + "/data"}, {"XDG_CONFIG_HOME", home + "/config"},
      {"MIHOMO_BIN", ""},                {"LANGUAGE", ""},
      {"LC_ALL", ""},                    {"LC_MESSAGES", ""},
      {"LANG", ""},                      {"CODEX_HOME", home + "/codex"},
      // The download centre keeps the system's proxy discovery: no proxy of the machine's may apply.
      {"http_proxy", ""},                {"https_proxy", ""},
      {"HTTPS_PROXY", ""},               {"all_proxy", ""},
      {"ALL_PROXY", ""},
  };
}

}  // namespace brimvale::testing
