/*
 * Turns SIGTERM into a callback on an ordinary thread. The handler only writes a byte to a pipe;
 * the watcher thread waits for that pipe or the stop signal, empties the pipe and runs the
 * callback. The handler finds the pipe through a global descriptor, which is therefore set before
 * the handler is installed and closed only after the default action is back and the thread has
 * ended.
 */
#include "platform/session_end.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace brimvale::platform {

namespace {

// The write end of the self-pipe, read by the handler; -1 while no watcher runs.
std::atomic<int> g_signal_write{-1};

// Runs in the middle of whatever code was interrupted, so it restores that code's errno and keeps
// to the async-signal-safe write.
void on_signal(int) {
  const int saved = errno;
  const int fd = g_signal_write.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// Non-blocking at both ends: a full pipe cannot hang the handler, and drain ends once the pipe is
// empty.
SysResult<std::array<UniqueFd, 2>> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(SystemError{errno});
  return std::array<UniqueFd, 2>{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void drain(int fd) {
  std::array<char, 64> buffer{};
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
}

}  // namespace

Result<std::unique_ptr<SignalSessionEndWatcher>> SignalSessionEndWatcher::start(SessionEndCallback on_end) {
  if (g_signal_write.load() >= 0) return fail(AppError::platform("a session-end watcher already runs"));
  auto signal_pipe = TRY(io_result(make_pipe()));
  auto stop = TRY(io_result(StopSignal::create()));
  g_signal_write.store(signal_pipe[1].release());
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    const SystemError error{errno};
    ::close(g_signal_write.exchange(-1));
    return fail(io_error(error));
  }
  return std::unique_ptr<SignalSessionEndWatcher>(new SignalSessionEndWatcher(
      std::move(signal_pipe[0]), std::move(stop), std::move(on_end)));
}

SignalSessionEndWatcher::SignalSessionEndWatcher(UniqueFd signal_read, StopSignal stop, SessionEndCallback on_end)
    : signal_read_(std::move(signal_read)), stop_(std::move(stop)), on_end_(std::move(on_end)) {
  thread_ = std::thread([this] { watch(); });
}

SignalSessionEndWatcher::~SignalSessionEndWatcher() {
  std::signal(SIGTERM, SIG_DFL);
  stop_.raise();
  if (thread_.joinable()) thread_.join();
  ::close(g_signal_write.exchange(-1));
}

void SignalSessionEndWatcher::watch() {
  while (stop_.wait_readable(signal_read_.get()) == WaitOutcome::Readable) {
    // Emptied before the callback, so a signal arriving during it leaves a fresh byte and wakes
    // the loop again.
    drain(signal_read_.get());
    on_end_();
  }
}

}  // namespace brimvale::platform
