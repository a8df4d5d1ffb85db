/*
 * Starts programs with posix_spawn and follows each one by its pidfd from then on. spawn builds
 * the arguments and environment, launches, and wraps the pidfd in a StartedProgram. When that
 * handle is dropped or assigned over, let_go reaps a program that has ended or passes the
 * descriptor of a running one to the Reaper thread. An exit status can be collected only once, so
 * has_exited just peeks at it.
 */
#include "platform/program_spawn.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/child_environment.h"
#include "platform/detached_spawn.h"
#include "platform/string_pointers.h"
#include "util/os_error.h"

namespace brimvale::platform {
namespace {

// Waits for the end of programs whose handles were dropped while they ran, each by its own pidfd,
// so none is left a zombie. One thread for the process, never joined; its state is never destroyed,
// so nothing of it runs at exit.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  // Takes over the descriptor, which the reaper thread closes later. The entry is listed before
  // the wake-up is written, so the thread finds it once poll returns.
  void adopt(UniqueFd pidfd) {
    {
      const std::lock_guard lock(mutex_);
      adopted_.push_back(pidfd.release());
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { run(); }).detach(); }

  void run() {
    std::set<int> waiting;
    while (true) {
      std::vector<pollfd> polled{{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      for (const int fd : waiting) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) {
        // The counter is cleared before the list is taken: an adopt that comes in between sets it
        // again, and the next poll returns at once instead of missing the entry.
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        const std::lock_guard lock(mutex_);
        waiting.insert(adopted_.begin(), adopted_.end());
        adopted_.clear();
      }
      // Starts at 1 because slot 0 is the wake-up. Descriptors adopted in this pass are not in
      // polled yet and are first watched in the next one.
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        siginfo_t info{};
        (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(polled[i].fd), &info, WEXITED | WNOHANG);
        ::close(polled[i].fd);
        waiting.erase(polled[i].fd);
      }
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<int> adopted_;
};

std::string spawn_failure(int code) { return os_error_text(code); }

// An inherited entry is left out when the launch sets the same name, so the program does not see
// both: inherited LANG=C with LANG set to en gives only LANG=en.
std::vector<std::string> launch_environment(const ProgramLaunch& launch) {
  std::vector<std::string> out;
  for (std::string& entry : children_environment()) {
    const auto name = environment_entry_name(entry);
    const bool replaced = std::ranges::any_of(launch.environment, [&](const auto& set) { return set.first == name; });
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : launch.environment) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

StartedProgram& StartedProgram::operator=(StartedProgram&& other) noexcept {
  if (this != &other) {
    // The program held so far is let go first, while pidfd_ still refers to it.
    let_go();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

StartedProgram::~StartedProgram() { let_go(); }

SysResult<bool> StartedProgram::has_exited() const {
  siginfo_t info{};
  // WNOWAIT leaves the status for let_go to collect. With WNOHANG the call also returns 0 for a
  // running program, but si_pid then stays 0, which tells the two apart.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(SystemError{errno});
  }
  return info.si_pid != 0;
}

void StartedProgram::let_go() {
  if (!pidfd_.valid()) return;
  const auto exited = has_exited();
  if (exited && *exited) {
    siginfo_t info{};
    (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    pidfd_.reset();
    return;
  }
  if (exited) Reaper::instance().adopt(std::move(pidfd_));
  pidfd_.reset();
}

std::expected<std::unique_ptr<StartedProgram>, std::string> LinuxProgramSpawner::spawn(const ProgramLaunch& launch) {
  DetachedSpawn settings;
  if (const int failed = settings.prepare(launch.working_directory)) return std::unexpected(spawn_failure(failed));
  std::vector<std::string> argv_texts{launch.program.string()};
  argv_texts.insert(argv_texts.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> env_texts = launch_environment(launch);
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(env_texts);
  pid_t pid = 0;
  // posix_spawn returns the error number itself. argv_texts and env_texts must stay alive and
  // unchanged until it returns.
  if (const int failed = ::posix_spawn(&pid, launch.program.c_str(), settings.actions(), settings.attributes(),
                                       argv.data(), envp.data())) {
    return std::unexpected(spawn_failure(failed));
  }
  // Our child stays unreaped until its pidfd says so, so its id cannot be reused in between.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    // Saved first, because waitid below may overwrite errno.
    const int failed = errno;
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    return std::unexpected(spawn_failure(failed));
  }
  return std::make_unique<StartedProgram>(static_cast<std::uint32_t>(pid), std::move(pidfd));
}

}  // namespace brimvale::platform
