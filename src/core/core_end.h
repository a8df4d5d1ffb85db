#pragma once
// A core run's end noticed as it happens rather than at the next status read, which a hidden window
// may never make: the output pumps tell once both output streams of a run have ended, which they do
// as the core goes.

#include <cstdint>
#include <functional>

#include "core/core_services.h"
#include "core/runtime.h"

namespace brimvale::core {

using CoreEndListener = std::function<void(const CoreRunIdentity& run)>;

// Sets what is told, from a pump's thread, when a run of `runtime` has ended; an empty listener stops
// the calls. The pumps may outlive the runtime: once cleared, a listener is never called again (it is
// called and cleared under one lock).
void listen_for_core_end(const MihomoRuntime& runtime, CoreEndListener listener);

// Tells the listener of `runtime`, if any, that `run` has ended.
void notify_core_end(const MihomoRuntime* runtime, const CoreRunIdentity& run);

// How a run stands once its output has ended.
enum class CoreRunEnd : std::uint8_t {
  StillRunning,  // its exit is not reported yet
  Crashed,       // it exited by itself and is still the last run, marked crashed
  Superseded,    // stopped, followed by another start, or unreadable
};

// Notices the exit of `run` as a status read does, and tells how the run stands.
[[nodiscard]] CoreRunEnd core_run_end(MihomoRuntime& runtime, const CoreServices& services, const CoreRunIdentity& run);

}  // namespace brimvale::core
