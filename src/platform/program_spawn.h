#pragma once
// Starting a program the user chose, detached from us: from an argument vector (never through a
// shell), with extra environment variables over our own, an explicit working folder, the null
// device on its standard streams and no other descriptor of ours (our instance lock and sockets
// must not pass to a program that outlives us), in a session of its own and without a death signal:
// it keeps running when we end. The handle is a pidfd; dropping it never ends the program. The
// children are reaped by their own pidfd only: the core's children are waited for elsewhere.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace brimvale::platform {

struct ProgramLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program path
  std::filesystem::path working_directory;
  // Set over the inherited environment; an inherited variable of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> environment;
};

// A started program. Asking whether it exited does not reap it; dropping the handle reaps an exited
// program at once and hands a running one to a reaper that waits for its end.
class StartedProgram {
 public:
  StartedProgram(std::uint32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  StartedProgram(StartedProgram&&) noexcept = default;
  StartedProgram& operator=(StartedProgram&& other) noexcept;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram();

  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  // A wait that neither blocks nor reaps: true once the program has ended.
  [[nodiscard]] SysResult<bool> has_exited() const;

 private:
  void let_go();

  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
};

class ProgramSpawner {
 public:
  virtual ~ProgramSpawner() = default;
  // The started program, or the system's error text.
  [[nodiscard]] virtual std::expected<std::unique_ptr<StartedProgram>, std::string> spawn(const ProgramLaunch& launch) = 0;
};

class LinuxProgramSpawner final : public ProgramSpawner {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<StartedProgram>, std::string> spawn(const ProgramLaunch& launch) override;
};

}  // namespace brimvale::platform
