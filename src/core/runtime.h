#pragma once
// The one mihomo core the application runs: its run phase, the child process, what it was started
// from, the last failure and a ring of its recent output. Every read of the status also notices a
// core that exited by itself and marks it crashed; nothing restarts it.
//
// Locking: every field has a lock of its own. Only the child lock is ever held while another is
// taken (last error, phase or the ring), so the order is child first and no other pair nests. The
// ring is shared with the output pumps, which may outlive the child record.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config_test.h"
#include "core/core_services.h"
#include "platform/process.h"
#include "records/runtime.h"
#include "util/clock.h"
#include "util/guarded_mutex.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brimvale::core {

// The application log as this module writes to it. The log itself lives above this module; the
// application hands its writer in.
enum class AppLogLevel : std::uint8_t { Info, Warn, Error };
enum class AppLogSource : std::uint8_t { Runtime, CoreNetwork };  // shown as "运行" and "核心网络"
using AppLogSink = std::function<void(AppLogLevel level, AppLogSource source, std::string_view text)>;

inline constexpr std::size_t kCoreLogCapacity = 2000;

inline constexpr std::string_view kCoreAlreadyRunning = "Mihomo 已经在运行";
inline constexpr std::string_view kCoreBusy = "Mihomo 正在处理运行状态，请稍后重试";
inline constexpr std::string_view kConfigRootNotMapping = "配置根节点必须是 YAML 对象";
inline constexpr std::string_view kUserStopLine = "用户停止代理；下次启动应用时保持停止";

struct CoreLogEntry {
  std::string level;   // "error", "warn", "warning" or "info", as the writer passed it
  std::string source;  // "stdout", "stderr" or "runtime"
  std::string message; // redacted
  Timestamp timestamp;

  bool operator==(const CoreLogEntry&) const = default;
};

// The recent output of the core and the runtime's own lines, with their copies in the application log.
class CoreOutputLog {
 public:
  CoreOutputLog(AppLogSink app_log, const Clock& clock);

  // Appends a line, dropping the oldest beyond kCoreLogCapacity. Lines of source "runtime" are copied
  // to the application log; warnings and errors of the core leave a hint there when they name a known
  // network failure (any error does). Never fails: with the ring lock damaged the line is dropped.
  void push(std::string_view level, std::string_view source, std::string_view text);
  // The newest `limit` lines (clamped to 1..kCoreLogCapacity), oldest first.
  [[nodiscard]] std::vector<CoreLogEntry> recent(std::size_t limit);
  void clear();
  void app_log(AppLogLevel level, AppLogSource source, std::string_view text) const;

  void damage_for_test() { ring_.damage_for_test(); }

 private:
  AppLogSink app_log_;
  const Clock& clock_;
  GuardedMutex<std::deque<CoreLogEntry>> ring_;
};

// Which core run this is: equal only for the same process started at the same instant.
struct CoreRunIdentity {
  std::uint32_t pid = 0;
  Timestamp started_at;

  bool operator==(const CoreRunIdentity&) const = default;
};

// The fields' locks, by the label that names them in error texts.
enum class RuntimeLock : std::uint8_t { Child, BinaryPath, BinaryVersion, ConfigPath, StartedAt, LastError, Phase, Ring };

class MihomoRuntime {
 public:
  explicit MihomoRuntime(AppLogSink app_log = {}, const Clock& clock = system_clock());
  MihomoRuntime(const MihomoRuntime&) = delete;
  MihomoRuntime& operator=(const MihomoRuntime&) = delete;

  [[nodiscard]] const std::shared_ptr<CoreOutputLog>& output() const { return output_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }

  // Marks a lock as left unusable by a failed holder.
  void damage_lock_for_test(RuntimeLock lock);

 private:
  friend Result<bool> refresh_core_process_state(MihomoRuntime&);
  friend std::optional<CoreRunIdentity> core_run_identity(MihomoRuntime&);
  friend RuntimeStatus build_runtime_status(MihomoRuntime&, const CoreServices&);
  friend void set_core_phase(MihomoRuntime&, CoreRunState);
  friend Result<RuntimeStatus> start_core(MihomoRuntime&, const CoreServices&, std::string_view, const ConfigTestLimits&);
  friend Result<RuntimeStatus> stop_core_process(MihomoRuntime&, const CoreServices&);
  struct Internals;

  const Clock& clock_;
  std::shared_ptr<CoreOutputLog> output_;
  GuardedMutex<std::optional<platform::JobChild>> child_;
  GuardedMutex<std::optional<std::filesystem::path>> binary_path_;
  GuardedMutex<std::optional<std::string>> binary_version_;
  GuardedMutex<std::optional<std::filesystem::path>> config_path_;
  GuardedMutex<std::optional<Timestamp>> started_at_;
  GuardedMutex<std::optional<std::string>> last_error_;
  GuardedMutex<CoreRunState> phase_{CoreRunState::Stopped};
};

// True while a recorded core runs. A core found exited is released and marked crashed, with
// "Mihomo exited with {exit status}" as the last error and a ring line. A failed wait is Runtime.
[[nodiscard]] Result<bool> refresh_core_process_state(MihomoRuntime& runtime);

// The running core's identity; none when none runs or its start time is not recorded.
[[nodiscard]] std::optional<CoreRunIdentity> core_run_identity(MihomoRuntime& runtime);

// The status as the page and every subsystem read it; notices a crash as the refresh does. Never
// starts a process: versions come from the cache only. Damaged locks leave their fields out.
[[nodiscard]] RuntimeStatus build_runtime_status(MihomoRuntime& runtime, const CoreServices& services);

// Stores the phase; does nothing when its lock is damaged.
void set_core_phase(MihomoRuntime& runtime, CoreRunState phase);

// Checks the ports the configuration names, writes it as "active.yaml" (0600) in the runtime folder,
// has the core test it and starts the core on it. Refused while a core runs ("Mihomo 已经在运行") or
// a start or stop is under way. A failure before the core was recorded leaves the phase crashed with
// the failure as the last error.
[[nodiscard]] Result<RuntimeStatus> start_core(MihomoRuntime& runtime, const CoreServices& services,
                                               std::string_view config_text, const ConfigTestLimits& limits = {});

// Ends the core (its whole process group), waiting up to platform::kKillWait, and resets the run
// state. Succeeds as well when no core runs.
[[nodiscard]] Result<RuntimeStatus> stop_core_process(MihomoRuntime& runtime, const CoreServices& services);

// The user's stop: `keep_stopped` records that the next start of the application leaves the core
// stopped (a failure is returned and nothing is stopped), the line kUserStopLine goes to the
// application log, `before_stop` runs (the caller's own step, such as giving the system proxy back),
// then the core stops.
[[nodiscard]] Result<RuntimeStatus> stop_core_at_user_request(MihomoRuntime& runtime, const CoreServices& services,
                                                              const std::function<Result<void>()>& keep_stopped,
                                                              const std::function<void()>& before_stop = {});

// Shorthands over the output ring.
void push_core_log(MihomoRuntime& runtime, std::string_view level, std::string_view source, std::string_view text);
[[nodiscard]] std::vector<CoreLogEntry> recent_core_logs(MihomoRuntime& runtime, std::size_t limit);
void clear_core_logs(MihomoRuntime& runtime);

// The body of the runtime-log result: one object per line with timestamp, level, source, message.
[[nodiscard]] nlohmann::ordered_json serialize_runtime_log_entries(const std::vector<CoreLogEntry>& entries);

}  // namespace brimvale::core
