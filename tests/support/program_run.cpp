#include "support/program_run.h"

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
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_up_stream(posix_spawn_file_actions_t& actions, Stream how, int target, const Pipe& pipe) {
  switch (how) {
    case Stream::Captured:
      posix_spawn_file_actions_adddup2(&actions, pipe.write_end, target);
      break;
    case Stream::Closed:
      posix_spawn_file_actions_addclose(&actions, target);
      break;
    case Stream::DevFull:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/full", O_WRONLY, 0);
      break;
  }
}

// Feeds stdin and drains both outputs together, so no pipe fills up while another waits.
void exchange(int& in, std::string_view input, int& out, std::string& out_text, int& err, std::string& err_text) {
  char buffer[4096];
  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (in >= 0 && fds[0].revents != 0) {
      const ssize_t n = input.empty() ? 0 : ::write(in, input.data(), input.size());
      if (n < 0 || input.empty()) {
        close_fd(in);
      } else {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) close_fd(in);
      }
    }
    const auto drain = [&buffer](const pollfd& polled, int& fd, std::string& text) {
      if (fd < 0 || polled.revents == 0) return;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        close_fd(fd);
      } else {
        text.append(buffer, static_cast<std::size_t>(n));
      }
    };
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
      return text.starts_with(variable.first + "=");
    });
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::string build_path(const std::string& name) { return std::string(BRIMVALE_BUILD_DIR) + "/" + name; }

ProgramRun run_program(const ProgramLaunch& launch) {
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
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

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
  close_fd(in.read_end);
  close_fd(out.write_end);
  close_fd(err.write_end);
  if (spawned != 0) {
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(err.read_end);
    throw std::runtime_error("posix_spawn " + launch.path + ": " + std::strerror(spawned));
  }

  ProgramRun run;
  exchange(in.write_end, launch.input, out.read_end, run.out, err.read_end, run.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

Environment isolated_app_environment(const std::string& home) {
  return {
      {"XDG_DATA_HOME", home + "/data"}, {"XDG_CONFIG_HOME", home + "/config"},
      {"MIHOMO_BIN", ""},                {"LANGUAGE", ""},
      {"LC_ALL", ""},                    {"LC_MESSAGES", ""},
      {"LANG", ""},
  };
}

}  // namespace brimvale::testing
