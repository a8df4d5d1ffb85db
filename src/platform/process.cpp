#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/child_environment.h"
#include "platform/string_pointers.h"
#include "util/lifecycle_word.h"
#include "util/os_error.h"
#include "util/result.h"

// `auto value = PROCESS_TRY(expr);` inside a function returning ProcessResult<U>.
#define PROCESS_TRY(expr)                                                  \
  ({                                                                       \
    auto process_try_result_ = (expr);                                     \
    if (!process_try_result_.has_value())                                  \
      return std::unexpected(std::move(process_try_result_).error());      \
    ::brimvale::detail::take_value(std::move(process_try_result_));        \
  })

namespace brimvale::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a dropped child that has not yet exited is looked at again to be reaped.
constexpr milliseconds kReapPoll{20};
constexpr std::size_t kReadChunk = 8192;

using lifecycle::is_open;

std::string_view phase_word(std::uint64_t word) { return lifecycle::phase_word(lifecycle::phase_of(word)); }

ProcessError system_error(int code) { return {ProcessError::Kind::System, os_error_text(code)}; }

ProcessError fixed_error(ProcessError::Kind kind, std::string_view text) { return {kind, std::string(text)}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A descriptor meant for the child's 0, 1 or 2 must not already sit on one of those numbers, or
// putting another stream in place would overwrite it before it is copied.
ProcessResult<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (raised < 0) return std::unexpected(system_error(errno));
  return UniqueFd(raised);
}

ProcessResult<UniqueFd> open_null_input() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  return above_standard_streams(std::move(fd));
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

ProcessResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  pipe.write_end = PROCESS_TRY(above_standard_streams(std::move(pipe.write_end)));
  return pipe;
}

// The descriptors the child gets as 0, 1 and 2 (all above 2, close-on-exec in the parent), and the
// read ends the parent keeps.
struct ChildStreams {
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
  UniqueFd output_read;
  UniqueFd error_read;
};

ProcessResult<ChildStreams> make_streams(std::optional<int> output_fd) {
  ChildStreams streams;
  streams.input = PROCESS_TRY(open_null_input());
  if (output_fd) {
    const int first = ::fcntl(*output_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (first < 0) return std::unexpected(system_error(errno));
    streams.output.reset(first);
    const int second = ::fcntl(*output_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (second < 0) return std::unexpected(system_error(errno));
    streams.error.reset(second);
    return streams;
  }
  Pipe out = PROCESS_TRY(make_pipe());
  Pipe err = PROCESS_TRY(make_pipe());
  streams.output = std::move(out.write_end);
  streams.error = std::move(err.write_end);
  streams.output_read = std::move(out.read_end);
  streams.error_read = std::move(err.read_end);
  return streams;
}

// The command with every text the exec needs, copied out before the fork: in the forked child only
// async-signal-safe calls may run, so nothing there may allocate.
struct ChildPlan {
  std::string program;
  std::vector<std::string> argument_texts;
  std::vector<char*> argv;
  std::vector<std::string> environment_texts;
  std::vector<char*> envp;
  std::optional<std::string> working_folder;
  int input = -1;
  int output = -1;
  int error = -1;
};

// The cores' environment (ours less the variables that would override what the client sets itself)
// with the caller's changes applied.
std::vector<std::string> changed_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> entries = core_environment();
  for (const auto& change : changes) {
    std::erase_if(entries, [&](const std::string& entry) { return environment_entry_name(entry) == change.name; });
    if (change.value) entries.push_back(change.name + "=" + *change.value);
  }
  return entries;
}

bool command_has_nul(const ProcessCommand& command) {
  if (has_nul(command.program.native())) return true;
  if (command.working_folder && has_nul(command.working_folder->native())) return true;
  if (std::ranges::any_of(command.arguments, has_nul)) return true;
  return std::ranges::any_of(command.environment, [](const EnvironmentChange& change) {
    return has_nul(change.name) || (change.value && has_nul(*change.value));
  });
}

ProcessResult<ChildPlan> plan_child(const ProcessCommand& command, const ChildStreams& streams) {
  if (command_has_nul(command)) return std::unexpected(fixed_error(ProcessError::Kind::InvalidInput, kNulInArgument));
  std::error_code error;
  const std::filesystem::path program = std::filesystem::absolute(command.program, error);
  if (error) return std::unexpected(system_error(error.value()));

  ChildPlan plan;
  plan.program = program.native();
  plan.argument_texts.push_back(plan.program);
  plan.argument_texts.insert(plan.argument_texts.end(), command.arguments.begin(), command.arguments.end());
  plan.argv = pointers_to(plan.argument_texts);
  plan.environment_texts = changed_environment(command.environment);
  plan.envp = pointers_to(plan.environment_texts);
  if (command.working_folder) plan.working_folder = command.working_folder->native();
  plan.input = streams.input.get();
  plan.output = streams.output.get();
  plan.error = streams.error.get();
  return plan;
}

// Reports errno to the keeper through the error pipe and ends the child.
[[noreturn]] void abandon_child(int error_pipe) {
  const int code = errno;
  [[maybe_unused]] const ssize_t written = ::write(error_pipe, &code, sizeof code);
  ::_exit(127);
}

// Runs in the child forked by the keeper: async-signal-safe calls only.
[[noreturn]] void become_child(const ChildPlan& plan, char** envp, pid_t keeper, int error_pipe) {
  // The child dies with its keeper. A keeper that died before the signal was armed would never send
  // it, so look once more.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) abandon_child(error_pipe);
  if (::getppid() != keeper) ::_exit(127);
  if (::setpgid(0, 0) != 0) abandon_child(error_pipe);

  // Ignored signals and the signal mask survive exec; the child starts from the defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(plan.input, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
      ::dup2(plan.error, STDERR_FILENO) < 0) {
    abandon_child(error_pipe);
  }
  // Marked rather than closed, so the error pipe still reports a failed exec.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) abandon_child(error_pipe);
  if (plan.working_folder && ::chdir(plan.working_folder->c_str()) != 0) abandon_child(error_pipe);
  ::execve(plan.program.c_str(), plan.argv.data(), envp);
  abandon_child(error_pipe);
}

void reap_pid(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// True once nothing is left to wait for behind `pidfd`: the process was reaped now, or cannot be.
bool reap_if_exited(const UniqueFd& pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

// --- The keeper ---
//
// A forked copy of the application without exec that forks the child and stays its parent. It is a
// child subreaper, so whatever the child starts and leaves behind, in its group or out of it (setsid),
// is re-parented to the keeper rather than to init. It stands outside the child's group, so a kill of
// the group leaves it alive to finish the work:
//  - it reports the child's exit status to the application over its channel, and keeps the child
//    unreaped, so that the child's id keeps naming its group until the application lets go;
//  - once the child has ended it ends every descendant that is left;
//  - when the application closes the channel, or dies (the keeper's death signal), it ends the child
//    and every descendant, reaps them all and ends itself.

// What the keeper tells the application, one report per datagram.
struct KeeperReport {
  enum Kind : std::int32_t { Started, Failed, Exited };
  std::int32_t kind = Failed;
  std::int32_t value = 0;   // Started: the child's pid; Failed: errno; Exited: si_code
  std::int32_t status = 0;  // Exited: si_status
};

constexpr int kKeeperDeathSignal = SIGUSR1;
// How soon the keeper looks again for descendants to end while some were still found.
constexpr int kKeeperRescanMs = 20;

void send_report(int channel, const KeeperReport& report) {
  [[maybe_unused]] const ssize_t sent = ::send(channel, &report, sizeof report, MSG_NOSIGNAL);
}

[[noreturn]] void abandon_keeper(int channel) {
  send_report(channel, {KeeperReport::Failed, errno, 0});
  ::_exit(127);
}

// `fd` moved to a number above the standard streams, or -1.
int above_standard_number(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int raised = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return raised;
}

// Closes every descriptor but the `count` in `kept`.
bool close_all_but(int* kept, std::size_t count) {
  // Sorted in place: nothing here may allocate.
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && kept[j - 1] > kept[j]; --j) std::swap(kept[j - 1], kept[j]);
  }
  unsigned next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned>(kept[i]);
    if (fd > next && ::close_range(next, fd - 1, 0) != 0) return false;
    next = fd + 1;
  }
  return ::close_range(next, ~0U, 0) == 0;
}

// Calls `visit` with every child of the keeper (zombies included), as the kernel lists them.
template <typename Visit>
void for_each_child(Visit visit) {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[512];
  pid_t pid = 0;
  bool in_number = false;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        visit(pid);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) visit(pid);
  ::close(fd);
}

// Reaps every ended child but `core`, which stays a zombie; the core's end when it has ended.
std::optional<siginfo_t> reap_ended_children(pid_t core) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_pid == core) return info;
    siginfo_t reaped{};
    (void)::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
  }
}

// Kills every child but `core` and reaps those that have ended; true when any was found. The core's
// group goes first: the unreaped core keeps its id from naming any other group.
bool end_descendants_but(pid_t core) {
  ::kill(-core, SIGKILL);
  bool found = false;
  for_each_child([&](pid_t child) {
    if (child == core) return;
    found = true;
    ::kill(child, SIGKILL);
    siginfo_t reaped{};
    (void)::waitid(P_PID, static_cast<id_t>(child), &reaped, WEXITED | WNOHANG);
  });
  return found;
}

// True when one of the signals read is the death signal from the application (sent as it dies or as
// its spawner thread ends); the same signal from anyone else is ignored.
bool read_signals(int signals, pid_t parent) {
  bool application_gone = false;
  signalfd_siginfo info{};
  while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != static_cast<std::uint32_t>(kKeeperDeathSignal)) continue;
    if (info.ssi_pid == static_cast<std::uint32_t>(parent) || info.ssi_pid == 0 || ::getppid() != parent) {
      application_gone = true;
    }
  }
  return application_gone;
}

// Ends the core and everything left of what it started, reaps them all, and ends the keeper.
[[noreturn]] void end_everything(pid_t core, int signals) {
  ::kill(-core, SIGKILL);
  while (true) {
    for_each_child([](pid_t child) { ::kill(child, SIGKILL); });
    while (true) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if (reaped < 0 && errno == ECHILD) ::_exit(0);
      if (reaped < 0 && errno == EINTR) continue;
      break;
    }
    pollfd fd{signals, POLLIN, 0};
    (void)::poll(&fd, 1, kKeeperRescanMs);
    signalfd_siginfo drained{};
    while (::read(signals, &drained, sizeof drained) > 0) {
    }
  }
}

[[noreturn]] void keep_core(pid_t core, pid_t parent, int channel, int signals) {
  bool ended = false;
  bool descendants_left = false;
  while (true) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {channel, POLLIN, 0}};
    const int timeout = descendants_left ? kKeeperRescanMs : -1;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) end_everything(core, signals);
    // The application sends nothing: anything on the channel is its end, closed or gone with it.
    if (fds[1].revents != 0 || read_signals(signals, parent)) end_everything(core, signals);
    if (!ended) {
      if (const auto exit = reap_ended_children(core)) {
        ended = true;
        send_report(channel, {KeeperReport::Exited, exit->si_code, exit->si_status});
      }
    }
    if (ended) descendants_left = end_descendants_but(core);
  }
}

// Forks the core; its pid, or -1 with errno set.
pid_t start_core(const ChildPlan& plan, char** envp) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return -1;
  // Above the standard streams, where the child's dup2 calls cannot overwrite them.
  const int report = above_standard_number(error_pipe[0]);
  const int report_write = above_standard_number(error_pipe[1]);
  if (report < 0 || report_write < 0) return -1;
  const pid_t keeper = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) become_child(plan, envp, keeper, report_write);
  ::close(report_write);
  // Made here as well, so the group exists once the start is reported.
  (void)::setpgid(pid, pid);

  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report, &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report);
  if (got == 0) return pid;  // the exec closed the pipe
  reap_pid(pid);
  errno = got == static_cast<ssize_t>(sizeof code) ? code : ECHILD;
  return -1;
}

// Runs in the forked keeper: async-signal-safe calls only. The first report on `channel` says whether
// the core started.
[[noreturn]] void become_keeper(const ChildPlan& plan, char** envp, pid_t parent, int channel) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // A group of its own: nothing sent to the application's group or to the core's reaches it.
  if (::setpgid(0, 0) != 0) abandon_keeper(channel);
  // Nothing of ours stays open in it but the channel and the core's streams: no pipe end, lock or
  // socket of the application may live on in the keeper.
  int kept[] = {channel, plan.input, plan.output, plan.error};
  if (!close_all_but(kept, std::size(kept))) abandon_keeper(channel);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) abandon_keeper(channel);
  if (::prctl(PR_SET_PDEATHSIG, kKeeperDeathSignal) != 0) abandon_keeper(channel);
  // A parent gone before the signal was armed never sends it.
  if (::getppid() != parent) ::_exit(0);
  // An ignored SIGCHLD inherited from the application would have the children reaped unseen.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_default, nullptr);
  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, kKeeperDeathSignal);
  const int signals = above_standard_number(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals < 0) abandon_keeper(channel);

  const pid_t core = start_core(plan, envp);
  if (core < 0) abandon_keeper(channel);
  // The core holds its streams now; the keeper keeping them would hold the pipes open past its end.
  ::close(plan.input);
  ::close(plan.output);
  ::close(plan.error);
  send_report(channel, {KeeperReport::Started, core, 0});
  keep_core(core, parent, channel, signals);
}

// Waits for the keeper's next report; empty once the keeper is gone without one.
std::optional<KeeperReport> receive_report(const UniqueFd& channel) {
  KeeperReport report;
  ssize_t count = 0;
  do {
    count = ::recv(channel.get(), &report, sizeof report, 0);
  } while (count < 0 && errno == EINTR);
  if (count != static_cast<ssize_t>(sizeof report)) return std::nullopt;
  return report;
}

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

ExitStatus status_of(int code, int status) {
  if (code == CLD_EXITED) return {static_cast<std::uint32_t>(status)};
  return {ExitStatus::Signal{status}};
}

milliseconds remaining_until(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
  return std::max(left, milliseconds{0});
}

// poll() until something is ready or `timeout` passed; descriptors below 0 are skipped.
ProcessResult<int> poll_for(std::span<pollfd> fds, milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(remaining_until(deadline).count()));
    if (ready >= 0) return ready;
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

// One output pipe of the version probe, collected to its end.
struct PipeCollector {
  explicit PipeCollector(UniqueFd read_end) : fd(std::move(read_end)) {}

  UniqueFd fd;
  std::string bytes;
  int read_error = 0;

  [[nodiscard]] bool open() const { return fd.valid(); }

  void read_once() {
    char buffer[kReadChunk];
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      read_error = errno;
      fd.reset();
    }
  }

  // A read error is the system's; a pipe still open when the waiting ended means a process outside
  // the group holds its write end.
  [[nodiscard]] ProcessResult<void> finish(std::string_view unfinished_text) const {
    if (read_error != 0) return std::unexpected(system_error(read_error));
    if (open()) return std::unexpected(fixed_error(ProcessError::Kind::Other, unfinished_text));
    return {};
  }
};

// Waits at most `timeout` for output or the exit of the process behind `exit_fd` (-1: output only),
// reading what arrived; true once the process has exited.
ProcessResult<bool> pump_output(int exit_fd, PipeCollector& out, PipeCollector& err, milliseconds timeout) {
  pollfd fds[3] = {{exit_fd, POLLIN, 0}, {out.fd.get(), POLLIN, 0}, {err.fd.get(), POLLIN, 0}};
  PROCESS_TRY(poll_for(fds, timeout));
  if (fds[1].revents != 0) out.read_once();
  if (fds[2].revents != 0) err.read_once();
  return exit_fd >= 0 && fds[0].revents != 0;
}

}  // namespace

std::string_view purpose_word(ProcessPurpose purpose) {
  switch (purpose) {
    case ProcessPurpose::Runtime:
      return "runtime";
    case ProcessPurpose::Validation:
      return "validation";
    case ProcessPurpose::Version:
      return "version";
  }
  return "runtime";
}

bool ExitStatus::succeeded() const {
  const auto* code = std::get_if<std::uint32_t>(&how);
  return code != nullptr && *code == 0;
}

std::string exit_status_text(const ExitStatus& status) {
  if (const auto* signal = std::get_if<ExitStatus::Signal>(&status.how)) {
    const char* abbreviation = ::sigabbrev_np(signal->number);
    if (abbreviation == nullptr) return fmt::format("signal: {}", signal->number);
    return fmt::format("signal: {} (SIG{})", signal->number, abbreviation);
  }
  const std::uint32_t code = std::get<std::uint32_t>(status.how);
  if ((code & 0x8000'0000U) != 0) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

// Forks every child of one runner from a thread of its own that lives as long as the runner, since a
// child's parent-death signal fires when the forking thread ends. It also reaps the children whose
// records were dropped before they had exited.
class ProcessRunner::Spawner {
 public:
  struct Spawned {
    pid_t pid = 0;
    UniqueFd keeper;   // pidfd of the child's keeper
    UniqueFd channel;  // the keeper's reports
  };

  Spawner() : thread_([this] { run(); }) {}

  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  [[nodiscard]] ProcessResult<Spawned> spawn(const ChildPlan& plan) {
    Request request{&plan, std::nullopt};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.result.has_value(); });
    return std::move(*request.result);
  }

  void reap_later(UniqueFd pidfd) {
    {
      std::lock_guard lock(mutex_);
      reaps_.push_back(std::move(pidfd));
    }
    wake_.notify_all();
  }

 private:
  struct Request {
    const ChildPlan* plan;
    std::optional<ProcessResult<Spawned>> result;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      reap_exited();
      if (!queue_.empty()) {
        Request* request = queue_.front();
        queue_.pop_front();
        lock.unlock();
        auto result = fork_child(*request->plan);
        lock.lock();
        request->result = std::move(result);
        done_.notify_all();
        continue;
      }
      if (stopping_) break;
      if (reaps_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_for(lock, kReapPoll);
      }
    }
    // Killed children take a moment to be gone; the ones still running die with this thread.
    for (auto& pidfd : reaps_) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      (void)poll_for(std::span(&fd, 1), kReapPoll * 5);
    }
    reap_exited();
  }

  void reap_exited() { std::erase_if(reaps_, reap_if_exited); }

  // Forks the keeper, which forks the child, and waits for the keeper to report the child started.
  static ProcessResult<Spawned> fork_child(const ChildPlan& plan) {
    // Datagrams, so that the exit report can be looked at without being taken.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(system_error(errno));
    UniqueFd channel(pair[0]);
    UniqueFd keeper_end = PROCESS_TRY(above_standard_streams(UniqueFd(pair[1])));
    char** envp = const_cast<char**>(plan.envp.data());
    const pid_t parent = ::getpid();

    const pid_t keeper = ::fork();
    if (keeper < 0) return std::unexpected(system_error(errno));
    if (keeper == 0) become_keeper(plan, envp, parent, keeper_end.get());
    keeper_end.reset();

    UniqueFd keeper_pidfd = open_pidfd(keeper);
    const int pidfd_error = errno;
    const std::optional<KeeperReport> report = receive_report(channel);
    if (!report || report->kind != KeeperReport::Started || !keeper_pidfd.valid()) {
      // With its channel closed the keeper ends whatever it started.
      channel.reset();
      reap_pid(keeper);
      if (!keeper_pidfd.valid()) return std::unexpected(system_error(pidfd_error));
      return std::unexpected(system_error(report && report->kind == KeeperReport::Failed ? report->value : ECHILD));
    }
    return Spawned{static_cast<pid_t>(report->value), std::move(keeper_pidfd), std::move(channel)};
  }

  // mutex_ guards queue_, reaps_, stopping_ and each queued request's result; it is never held
  // across a fork.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  std::vector<UniqueFd> reaps_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

JobChild::JobChild(ProcessRunner* runner, std::uint32_t pid, UniqueFd keeper, UniqueFd channel, UniqueFd out,
                   UniqueFd err)
    : runner_(runner),
      pid_(pid),
      keeper_(std::move(keeper)),
      channel_(std::move(channel)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

JobChild::JobChild(JobChild&& other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)),
      pid_(std::exchange(other.pid_, 0)),
      keeper_(std::move(other.keeper_)),
      channel_(std::move(other.channel_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    release();
    runner_ = std::exchange(other.runner_, nullptr);
    pid_ = std::exchange(other.pid_, 0);
    keeper_ = std::move(other.keeper_);
    channel_ = std::move(other.channel_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

JobChild::~JobChild() { release(); }

// The keeper leaves the child unreaped until its channel closes, so the child's id still names its
// group here and cannot have been given to another process.
void JobChild::release() {
  stdout_.reset();
  stderr_.reset();
  if (!channel_.valid()) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  // The keeper ends what is left of the child's descendants, reaps them and ends; it is the
  // application's child to reap.
  channel_.reset();
  if (!keeper_.valid() || reap_if_exited(keeper_) || runner_ == nullptr) {
    keeper_.reset();
  } else {
    runner_->reap_later(std::move(keeper_));
  }
}

ProcessRunner::ProcessRunner(ProcessRunnerOptions options)
    : options_(std::move(options)), spawner_(std::make_unique<Spawner>()) {}

ProcessRunner::~ProcessRunner() = default;

std::uint64_t ProcessRunner::lifecycle_word() const { return options_.lifecycle_word(); }

void ProcessRunner::log(RunnerLogLevel level, std::string_view text) const {
  if (options_.log) options_.log(level, text);
}

void ProcessRunner::reap_later(UniqueFd pidfd) { spawner_->reap_later(std::move(pidfd)); }

ProcessError ProcessRunner::refuse(ProcessPurpose purpose, ProcessError::Kind kind, std::string_view text) const {
  log(RunnerLogLevel::Info, fmt::format("core_process purpose={} action=skip phase={}", purpose_word(purpose),
                                        phase_word(lifecycle_word())));
  return fixed_error(kind, text);
}

ProcessResult<ProcessRunner::GateHold> ProcessRunner::enter_process_creation_gate(ProcessPurpose purpose) {
  using Kind = ProcessError::Kind;
  const std::uint64_t observed = lifecycle_word();
  if (!is_open(observed)) return std::unexpected(refuse(purpose, Kind::Interrupted, kGateSessionChanged));
  const auto start = SteadyClock::now();
  while (lifecycle_word() == observed) {
    auto hold = gate_.try_lock();
    if (hold) {
      if (lifecycle_word() != observed) break;
      if (options_.session_ending && options_.session_ending()) {
        return std::unexpected(refuse(purpose, Kind::Interrupted, kGateSessionEnding));
      }
      return std::move(*hold);
    }
    if (hold.error() == LockFailure::Damaged) return std::unexpected(refuse(purpose, Kind::Other, kGateUnusable));
    if (SteadyClock::now() - start >= options_.gate_wait) {
      return std::unexpected(refuse(purpose, Kind::TimedOut, kGateBusy));
    }
    std::this_thread::sleep_for(kGateStep);
  }
  return std::unexpected(refuse(purpose, Kind::Interrupted, kGateSessionChanged));
}

ProcessResult<JobChild> ProcessRunner::spawn_in_job(const ProcessCommand& command, std::optional<int> output_fd,
                                                    ProcessPurpose purpose) {
  ChildStreams streams = PROCESS_TRY(make_streams(output_fd));
  const ChildPlan plan = PROCESS_TRY(plan_child(command, streams));
  auto spawned = [&]() -> ProcessResult<Spawner::Spawned> {
    // The gate is held for the fork and exec alone.
    GateHold hold = PROCESS_TRY(enter_process_creation_gate(purpose));
    return spawner_->spawn(plan);
  }();
  if (!spawned) return std::unexpected(std::move(spawned).error());
  log(RunnerLogLevel::Info, fmt::format("core_process purpose={} action=spawn pid={}", purpose_word(purpose),
                                        spawned->pid));
  return JobChild(this, static_cast<std::uint32_t>(spawned->pid), std::move(spawned->keeper),
                  std::move(spawned->channel), std::move(streams.output_read), std::move(streams.error_read));
}

ProcessResult<VersionProbeOutput> ProcessRunner::run_version_probe(const ProcessCommand& command,
                                                                   std::chrono::milliseconds limit) {
  JobChild child = PROCESS_TRY(spawn_in_job(command, std::nullopt, ProcessPurpose::Version));
  PipeCollector out{child.take_stdout()};
  PipeCollector err{child.take_stderr()};

  std::optional<ExitStatus> finished;
  const auto start = SteadyClock::now();
  while (is_open(lifecycle_word()) && SteadyClock::now() - start < limit) {
    const bool exited = PROCESS_TRY(pump_output(child.exit_fd(), out, err, kVersionProbePoll));
    if (!exited) continue;
    finished = PROCESS_TRY(wait_process_exit(child, milliseconds{0}));
    if (finished) break;
  }

  // Whatever the child left running in its group ends here; its output keeps draining meanwhile.
  PROCESS_TRY(terminate_job(child));
  const auto deadline = SteadyClock::now() + kKillWait;
  std::optional<ExitStatus> gone = finished;
  while (!gone) {
    if (SteadyClock::now() >= deadline) return std::unexpected(fixed_error(ProcessError::Kind::TimedOut, kWaitTimedOut));
    PROCESS_TRY(pump_output(child.exit_fd(), out, err, std::min(kVersionProbePoll, remaining_until(deadline))));
    gone = PROCESS_TRY(wait_process_exit(child, milliseconds{0}));
  }
  while ((out.open() || err.open()) && SteadyClock::now() < deadline) {
    PROCESS_TRY(pump_output(-1, out, err, remaining_until(deadline)));
  }
  PROCESS_TRY(out.finish(kStdoutReaderFailed));
  PROCESS_TRY(err.finish(kStderrReaderFailed));
  if (!finished) return std::unexpected(fixed_error(ProcessError::Kind::TimedOut, kVersionProbeTimedOut));
  return VersionProbeOutput{std::move(out.bytes), std::move(err.bytes), *finished};
}

ProcessResult<std::optional<ExitStatus>> wait_process_exit(const JobChild& child, std::chrono::milliseconds timeout) {
  if (timeout > milliseconds{0}) {
    pollfd fd{child.channel_.get(), POLLIN, 0};
    const int ready = PROCESS_TRY(poll_for(std::span(&fd, 1), timeout));
    if (ready == 0) return std::nullopt;
  }
  // The report is looked at, not taken: asking again gives the same status, and the channel stays
  // readable for an event loop.
  KeeperReport report;
  ssize_t count = 0;
  do {
    count = ::recv(child.channel_.get(), &report, sizeof report, MSG_PEEK | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(system_error(errno));
  }
  // A keeper gone without a report took the child with it: the child's death signal is SIGKILL.
  if (count == 0) return ExitStatus{ExitStatus::Signal{SIGKILL}};
  if (count != static_cast<ssize_t>(sizeof report) || report.kind != KeeperReport::Exited) {
    return std::unexpected(system_error(EPROTO));
  }
  return status_of(report.value, report.status);
}

ProcessResult<void> terminate_job(const JobChild& child) {
  if (::kill(-static_cast<pid_t>(child.pid_), SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

ProcessResult<ExitStatus> kill_and_wait(const JobChild& child, std::chrono::milliseconds wait) {
  PROCESS_TRY(terminate_job(child));
  const std::optional<ExitStatus> status = PROCESS_TRY(wait_process_exit(child, wait));
  if (!status) return std::unexpected(fixed_error(ProcessError::Kind::TimedOut, kWaitTimedOut));
  return *status;
}

}  // namespace brimvale::platform
