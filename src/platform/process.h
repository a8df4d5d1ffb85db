#pragma once
// Child processes of the application: every mihomo process (the long-running core, the configuration
// test, the version probe) is started here and nowhere else.
//
// Each child leads a process group of its own and dies with the application, and so does everything it
// starts. Between the two stands a keeper: a small forked process of ours, forked from one long-lived
// spawner thread with a parent-death signal (which the kernel ties to the thread that forked, not to the
// process). The keeper forks the child and is its parent and a child subreaper, so descendants that
// leave the child's group (setsid) are re-parented to it; it ends every descendant left once the child
// has ended, and the child with all of them when the application dies. The child's own death signal
// (SIGKILL) ties it to its keeper. Dropping a JobChild kills the child's group and has the keeper end
// what is left, as closing a job handle does. The keeper reports the child's exit over a channel, so a
// wait can poll with a time-out or join an event loop instead of blocking a thread in waitpid.
//
// Every creation passes the process-creation gate: one lock per runner (the application has one
// runner), entered only while the lifecycle word is open and stays unchanged, and held for the fork
// and exec alone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"
#include "util/guarded_mutex.h"

namespace brimvale::platform {

inline constexpr std::chrono::milliseconds kGateWait{250};
inline constexpr std::chrono::milliseconds kGateStep{2};
inline constexpr std::chrono::milliseconds kVersionProbeLimit{5000};
inline constexpr std::chrono::milliseconds kVersionProbePoll{20};
// How long a killed child is given to be gone.
inline constexpr std::chrono::milliseconds kKillWait{2000};

// Gate refusals, shown to users and written into the error records of the callers.
inline constexpr std::string_view kGateSessionChanged = "应用正在结束会话或会话状态已变化，请稍后重试";
inline constexpr std::string_view kGateUnusable = "进程创建门禁不可用";
inline constexpr std::string_view kGateSessionEnding = "系统正在结束会话，已跳过核心进程创建";
inline constexpr std::string_view kGateBusy = "进程创建繁忙，请稍后重试";
// Fixed failure texts of the runner.
inline constexpr std::string_view kNulInArgument = "NUL in process argument";
inline constexpr std::string_view kWaitTimedOut = "process wait timed out";
inline constexpr std::string_view kVersionProbeTimedOut = "Mihomo version probe timed out";
inline constexpr std::string_view kStdoutReaderFailed = "stdout reader failed";
inline constexpr std::string_view kStderrReaderFailed = "stderr reader failed";

enum class ProcessPurpose : std::uint8_t { Runtime, Validation, Version };

// "runtime", "validation", "version": the word in log lines.
[[nodiscard]] std::string_view purpose_word(ProcessPurpose purpose);

// Sets a variable, or removes it when `value` is empty.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

// What a caller asks to run. The standard streams are the runner's choice: stdin is /dev/null and only
// descriptors 0 to 2 reach the child.
struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments = {};
  std::vector<EnvironmentChange> environment = {};  // applied to core_environment()
  std::optional<std::filesystem::path> working_folder = std::nullopt;
};

struct ProcessError {
  enum class Kind : std::uint8_t { System, InvalidInput, TimedOut, Interrupted, Other };
  Kind kind = Kind::Other;
  std::string text;  // for System: the system's message and " (os error N)"

  bool operator==(const ProcessError&) const = default;
};

template <typename T>
using ProcessResult = std::expected<T, ProcessError>;

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  struct Signal {
    int number = 0;
    bool operator==(const Signal&) const = default;
  };
  std::variant<std::uint32_t, Signal> how = std::uint32_t{0};

  [[nodiscard]] bool succeeded() const;
  bool operator==(const ExitStatus&) const = default;
};

// "exit code: 1" (codes with the highest bit set in lower-case hexadecimal: "exit code: 0xc0000005"),
// or "signal: 9 (SIGKILL)".
[[nodiscard]] std::string exit_status_text(const ExitStatus& status);

enum class RunnerLogLevel : std::uint8_t { Info, Warn };

// Where the runner's lines go: the application log at the given level with the source runtime.
using RunnerLog = std::function<void(RunnerLogLevel, std::string_view text)>;

// Reads the application's lifecycle word: 1 preparing, 2 closing, 4 updating in the three low bits,
// a generation above them. Whole values are compared to notice any change.
using LifecycleWordReader = std::function<std::uint64_t()>;

// True while the desktop session is ending; no child is started then.
using SessionEndingProbe = std::function<bool()>;

struct ProcessRunnerOptions {
  LifecycleWordReader lifecycle_word;
  RunnerLog log = {};                       // none: nothing is logged
  SessionEndingProbe session_ending = {};   // none: the session is never seen ending
  std::chrono::milliseconds gate_wait = kGateWait;
};

class ProcessRunner;

// A started child and everything it holds: its keeper with the keeper's channel, the read ends of its
// output pipes (when it has them) and its process group. Dropping it kills the group. Not safe for concurrent
// use; its owner guards it. Must not outlive the runner that started it.
class JobChild {
 public:
  JobChild(JobChild&& other) noexcept;
  JobChild& operator=(JobChild&& other) noexcept;
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;
  ~JobChild();

  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  // Readable once the child has exited (and stays so); for an event loop that waits without a thread.
  [[nodiscard]] int exit_fd() const { return channel_.get(); }
  // The read ends of standard output and error; invalid when the child writes to a given file or when
  // taken already.
  [[nodiscard]] UniqueFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  friend class ProcessRunner;
  friend ProcessResult<std::optional<ExitStatus>> wait_process_exit(const JobChild&, std::chrono::milliseconds);
  friend ProcessResult<void> terminate_job(const JobChild&);
  JobChild(ProcessRunner* runner, std::uint32_t pid, UniqueFd keeper, UniqueFd channel, UniqueFd out, UniqueFd err);
  void release();

  ProcessRunner* runner_ = nullptr;
  std::uint32_t pid_ = 0;  // also the id of its process group
  UniqueFd keeper_;   // pidfd of the child's keeper, the application's child to reap
  UniqueFd channel_;  // the keeper's reports; closing it tells the keeper to end what is left
  UniqueFd stdout_;
  UniqueFd stderr_;
};

struct VersionProbeOutput {
  std::string out;
  std::string err;
  ExitStatus status;
};

class ProcessRunner {
 public:
  explicit ProcessRunner(ProcessRunnerOptions options);
  // Children still alive die with the spawner thread.
  ~ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  // Starts `command` in a process group of its own. With `output_fd`, the child's stdout and stderr
  // both write to a duplicate of it; without, each gets a pipe whose read end the JobChild holds.
  [[nodiscard]] ProcessResult<JobChild> spawn_in_job(const ProcessCommand& command, std::optional<int> output_fd,
                                                     ProcessPurpose purpose);

  // Runs `command` with its output captured, waiting at most `limit` (and not once the lifecycle word
  // leaves the open phase); the child's group is killed afterwards in every case.
  [[nodiscard]] ProcessResult<VersionProbeOutput> run_version_probe(const ProcessCommand& command,
                                                                    std::chrono::milliseconds limit = kVersionProbeLimit);

  [[nodiscard]] std::uint64_t lifecycle_word() const;
  void log(RunnerLogLevel level, std::string_view text) const;

  // Marks the gate as left unusable by a failed holder.
  void damage_gate_for_test() { gate_.damage_for_test(); }

 private:
  class Spawner;
  friend class JobChild;
  using GateHold = GuardedMutex<std::monostate>::Guard;

  [[nodiscard]] ProcessResult<GateHold> enter_process_creation_gate(ProcessPurpose purpose);
  [[nodiscard]] ProcessError refuse(ProcessPurpose purpose, ProcessError::Kind kind, std::string_view text) const;
  void reap_later(UniqueFd pidfd);

  ProcessRunnerOptions options_;
  GuardedMutex<std::monostate> gate_;
  std::unique_ptr<Spawner> spawner_;
};

// Waits at most `timeout` for the child to exit: its status, or empty while it still runs. The child
// stays waitable: asking again gives the same status.
[[nodiscard]] ProcessResult<std::optional<ExitStatus>> wait_process_exit(const JobChild& child,
                                                                         std::chrono::milliseconds timeout);

// Kills every process of the child's group.
[[nodiscard]] ProcessResult<void> terminate_job(const JobChild& child);

// Kills the child's group, then waits up to `wait` for the child to be gone ("process wait timed out").
[[nodiscard]] ProcessResult<ExitStatus> kill_and_wait(const JobChild& child, std::chrono::milliseconds wait = kKillWait);

}  // namespace brimvale::platform
