#pragma once
// Where the end of the user's session is seen on Linux: SIGTERM, which the session manager and the
// service manager send when the session ends. The GTK shell feeds the desktop's own query and
// cancellation into the same handler.

#include <functional>
#include <memory>
#include <thread>

#include "platform/stop_signal.h"
#include "platform/unique_fd.h"
#include "util/result.h"

namespace brimvale::platform {

// Called on the watcher's own thread, once per signal received.
using SessionEndCallback = std::function<void()>;

class SignalSessionEndWatcher {
 public:
  // Installs the SIGTERM handler (a self-pipe, so no thread's signal mask changes and children keep
  // theirs) and starts the watcher thread. One watcher per process.
  [[nodiscard]] static Result<std::unique_ptr<SignalSessionEndWatcher>> start(SessionEndCallback on_end);
  ~SignalSessionEndWatcher();  // restores the default action and joins the thread
  SignalSessionEndWatcher(const SignalSessionEndWatcher&) = delete;
  SignalSessionEndWatcher& operator=(const SignalSessionEndWatcher&) = delete;

 private:
  SignalSessionEndWatcher(UniqueFd signal_read, StopSignal stop, SessionEndCallback on_end);
  void watch();

  UniqueFd signal_read_;
  StopSignal stop_;
  SessionEndCallback on_end_;
  std::thread thread_;
};

}  // namespace brimvale::platform
