#pragma once
// Ends a thread that waits on a file descriptor: the thread waits for its descriptor or the stop,
// whichever comes first, and any other thread raises the stop once. A pipe carries the stop, so the
// wait needs no timeout and no signal.

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace brimvale::platform {

enum class WaitOutcome : std::uint8_t { Readable, Stopped, Failed };

class StopSignal {
 public:
  [[nodiscard]] static SysResult<StopSignal> create();

  // Wakes every current and later wait; safe from any thread, more than once.
  void raise() const;

  // Blocks until `fd` is readable (or hung up) or the stop is raised; the stop wins when both are.
  [[nodiscard]] WaitOutcome wait_readable(int fd) const;

 private:
  StopSignal(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}

  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace brimvale::platform
