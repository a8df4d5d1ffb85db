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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/lifecycle_word.h"
#include "util/os_error.h"
#include "util/result.h"

extern char** environ;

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
  std::vector<char*> envp;  // empty: the child inherits our environment as it is at the fork
  std::optional<std::string> working_folder;
  int input = -1;
  int output = -1;
  int error = -1;
};

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> changed_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& change : changes) {
    std::erase_if(entries, [&](const std::string& entry) { return entry_name(entry) == change.name; });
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
  if (!command.environment.empty()) {
    plan.environment_texts = changed_environment(command.environment);
    plan.envp = pointers_to(plan.environment_texts);
  }
  if (command.working_folder) plan.working_folder = command.working_folder->native();
  plan.input = streams.input.get();
  plan.output = streams.output.get();
  plan.error = streams.error.get();
  return plan;
}

// Reports errno to the parent through the error pipe and ends the child.
[[noreturn]] void abandon_child(int error_pipe) {
  const int code = errno;
  [[maybe_unused]] const ssize_t written = ::write(error_pipe, &code, sizeof code);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only. `go` delivers one byte once the group's
// keeper has joined; until then nothing the child could start would be guarded.
[[noreturn]] void become_child(const ChildPlan& plan, char** envp, pid_t parent, int error_pipe, int go) {
  // The death signal is tied to the spawner thread, which outlives every child it forks. A parent that
  // died before the signal was armed would never send it, so look once more.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) abandon_child(error_pipe);
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) abandon_child(error_pipe);
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(go, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);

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

// The keeper: a forked copy of the application without exec that sits in a child's process group and
// kills the whole group when the application dies. The child's own death signal ends only the child;
// whatever it started would otherwise outlive us. The keeper ends with the group when we kill it.
constexpr int kKeeperDeathSignal = SIGUSR1;

// Set in the keeper alone, before its handler can run.
pid_t keeper_parent = 0;

// The death signal comes from the application itself (as it dies, or as the spawner thread ends); the
// same signal sent by a process of the group or any other sender is ignored.
void on_keeper_death_signal(int, siginfo_t* info, void*) {
  if (info->si_pid == keeper_parent || info->si_pid == 0 || ::getppid() != keeper_parent) ::kill(0, SIGKILL);
}

// Reports errno to the spawner thread and ends the keeper.
[[noreturn]] void abandon_keeper(int report) {
  const int code = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &code, sizeof code);
  ::_exit(127);
}

// Runs in the forked keeper: async-signal-safe calls only. `report` receives 0 once the keeper has
// joined the group and armed its death signal, or the errno of what failed.
[[noreturn]] void become_keeper(pid_t group, pid_t parent, int report) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Joined first: until then a kill of "our group" would reach the application's.
  if (::setpgid(0, group) != 0) abandon_keeper(report);
  // Nothing of ours stays open in it: no pipe end, lock or socket may live on in the keeper.
  if (report > 0 && ::close_range(0, static_cast<unsigned>(report) - 1, 0) != 0) abandon_keeper(report);
  if (::close_range(static_cast<unsigned>(report) + 1, ~0U, 0) != 0) abandon_keeper(report);

  // Signals sent to the whole group (a SIGTERM from the child, say) must not take the guard away.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP && number != kKeeperDeathSignal) ::sigaction(number, &ignore, nullptr);
  }
  keeper_parent = parent;
  struct sigaction death {};
  death.sa_sigaction = on_keeper_death_signal;
  death.sa_flags = SA_SIGINFO;
  ::sigfillset(&death.sa_mask);
  if (::sigaction(kKeeperDeathSignal, &death, nullptr) != 0) abandon_keeper(report);
  if (::prctl(PR_SET_PDEATHSIG, kKeeperDeathSignal) != 0) abandon_keeper(report);
  // A parent gone before the signal was armed never sends it.
  if (::getppid() != parent) ::kill(0, SIGKILL);

  const int joined = 0;
  [[maybe_unused]] const ssize_t written = ::write(report, &joined, sizeof joined);
  ::close(report);
  sigset_t waiting;
  ::sigfillset(&waiting);
  ::sigdelset(&waiting, kKeeperDeathSignal);
  while (true) ::sigsuspend(&waiting);
}

// Reads the one int a forked helper writes before it goes on or gives up; empty at end of file.
std::optional<int> read_report(const UniqueFd& report) {
  int code = 0;
  ssize_t count = 0;
  do {
    count = ::read(report.get(), &code, sizeof code);
  } while (count < 0 && errno == EINTR);
  if (count != static_cast<ssize_t>(sizeof code)) return std::nullopt;
  return code;
}

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {static_cast<std::uint32_t>(info.si_status)};
  return {ExitStatus::Signal{info.si_status}};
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
    UniqueFd pidfd;
    UniqueFd keeper;  // pidfd of the group's keeper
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

  struct Keeper {
    pid_t pid = 0;
    UniqueFd pidfd;
  };

  // Starts the keeper of the group `group` and waits until it has joined and armed its death signal.
  static ProcessResult<Keeper> fork_keeper(pid_t group, pid_t parent) {
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
    UniqueFd report(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(system_error(errno));
    if (pid == 0) become_keeper(group, parent, report_write.get());
    report_write.reset();

    const std::optional<int> code = read_report(report);
    if (code != 0) {
      ::kill(pid, SIGKILL);
      reap_pid(pid);
      return std::unexpected(system_error(code.value_or(ECHILD)));
    }
    UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd.valid()) {
      const int error = errno;
      ::kill(pid, SIGKILL);
      reap_pid(pid);
      return std::unexpected(system_error(error));
    }
    return Keeper{pid, std::move(pidfd)};
  }

  // The child waits on `go` right after it made its group, so the keeper is in the group before the
  // child can start anything.
  static ProcessResult<Spawned> fork_child(const ChildPlan& plan) {
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
    UniqueFd report(error_pipe[0]);
    UniqueFd report_write(error_pipe[1]);
    // A socket rather than a pipe: sending to a child that already died must not raise SIGPIPE here.
    int go_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go_pair) != 0) return std::unexpected(system_error(errno));
    UniqueFd go(go_pair[0]);
    UniqueFd go_child(go_pair[1]);
    char** envp = plan.envp.empty() ? environ : const_cast<char**>(plan.envp.data());
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(system_error(errno));
    if (pid == 0) become_child(plan, envp, parent, report_write.get(), go_child.get());
    report_write.reset();
    go_child.reset();

    // Made here as well, so the group exists for the keeper whichever of the two runs first.
    (void)::setpgid(pid, pid);
    auto keeper = fork_keeper(pid, parent);
    if (!keeper) {
      ::kill(pid, SIGKILL);
      reap_pid(pid);
      return std::unexpected(std::move(keeper).error());
    }
    const char byte = 1;
    (void)::send(go.get(), &byte, 1, MSG_NOSIGNAL);
    go.reset();

    UniqueFd pidfd = open_pidfd(pid);
    const int pidfd_error = errno;
    const std::optional<int> child_error = read_report(report);
    if (child_error || !pidfd.valid()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::kill(keeper->pid, SIGKILL);
      reap_pid(pid);
      reap_pid(keeper->pid);
      return std::unexpected(system_error(child_error.value_or(pidfd_error)));
    }
    return Spawned{pid, std::move(pidfd), std::move(keeper->pidfd)};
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

JobChild::JobChild(ProcessRunner* runner, std::uint32_t pid, UniqueFd pidfd, UniqueFd keeper, UniqueFd out,
                   UniqueFd err)
    : runner_(runner),
      pid_(pid),
      pidfd_(std::move(pidfd)),
      keeper_(std::move(keeper)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

JobChild::JobChild(JobChild&& other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)),
      pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      keeper_(std::move(other.keeper_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    release();
    runner_ = std::exchange(other.runner_, nullptr);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    keeper_ = std::move(other.keeper_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

JobChild::~JobChild() { release(); }

// The child is never reaped before this point (waits leave it waitable), so its id still names its
// group here and cannot have been given to another process.
void JobChild::release() {
  stdout_.reset();
  stderr_.reset();
  if (!pidfd_.valid()) return;
  // The keeper is in the group, so this ends it too; both are the application's children to reap.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  for (UniqueFd* process : {&pidfd_, &keeper_}) {
    if (!process->valid() || reap_if_exited(*process) || runner_ == nullptr) {
      process->reset();
    } else {
      runner_->reap_later(std::move(*process));
    }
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
  return JobChild(this, static_cast<std::uint32_t>(spawned->pid), std::move(spawned->pidfd),
                  std::move(spawned->keeper), std::move(streams.output_read), std::move(streams.error_read));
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
    pollfd fd{child.pidfd_.get(), POLLIN, 0};
    const int ready = PROCESS_TRY(poll_for(std::span(&fd, 1), timeout));
    if (ready == 0) return std::nullopt;
  }
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its id keeps naming its group until the record is dropped.
  const int waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd_.get()), &info,
                              WEXITED | WNOHANG | WNOWAIT);
  if (waited != 0) return std::unexpected(system_error(errno));
  if (info.si_pid == 0) return std::nullopt;
  return status_of(info);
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
