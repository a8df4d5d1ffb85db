#include "core/core_end.h"

#include <map>
#include <mutex>
#include <utility>

namespace brimvale::core {
namespace {

// The listeners by the runtime they listen to. A pump holds its runtime's address as a key only: a
// runtime gone and another at the same address hears of a run it never had, which core_run_end
// then finds superseded.
class CoreEndListeners {
 public:
  void set(const MihomoRuntime* runtime, CoreEndListener listener) {
    const std::lock_guard hold(mutex_);
    if (listener) {
      listeners_[runtime] = std::move(listener);
    } else {
      listeners_.erase(runtime);
    }
  }
  void notify(const MihomoRuntime* runtime, const CoreRunIdentity& run) const {
    const std::lock_guard hold(mutex_);
    if (const auto found = listeners_.find(runtime); found != listeners_.end()) found->second(run);
  }

 private:
  mutable std::mutex mutex_;
  std::map<const MihomoRuntime*, CoreEndListener> listeners_;
};

CoreEndListeners& listeners() {
  static CoreEndListeners all;
  return all;
}

}  // namespace

void listen_for_core_end(const MihomoRuntime& runtime, CoreEndListener listener) {
  listeners().set(&runtime, std::move(listener));
}

void notify_core_end(const MihomoRuntime* runtime, const CoreRunIdentity& run) { listeners().notify(runtime, run); }

CoreRunEnd core_run_end(MihomoRuntime& runtime, const CoreServices& services, const CoreRunIdentity& run) {
  // The status notices an exit; the start time stays recorded after a crash until the next start or a
  // stop replaces it.
  const RuntimeStatus status = build_runtime_status(runtime, services);
  if (status.started_at != run.started_at) return CoreRunEnd::Superseded;
  if (status.phase == CoreRunState::Running) {
    return status.pid == run.pid ? CoreRunEnd::StillRunning : CoreRunEnd::Superseded;
  }
  return status.phase == CoreRunState::Crashed && !status.pid ? CoreRunEnd::Crashed : CoreRunEnd::Superseded;
}

}  // namespace brimvale::core
