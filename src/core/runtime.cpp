/*
 * Starts, watches and stops one core process and keeps the record from which its status is told. A
 * start claims the phase, checks the ports, writes and tests the configuration, spawns the
 * process, and hands its output pipes to detached threads that feed a shared, bounded log. Each
 * part of the record has its own lock, and the phase decides whether a start may begin. The exit
 * of the process is recorded when a refresh or a status read polls it; the output threads merely
 * announce that the streams have ended. The child lock is taken before the phase, last-error and
 * ring locks, never after them.
 */
#include "core/runtime.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <span>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/core_end.h"
#include "core/output_pump.h"
#include "records/command_error.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"
#include "text/redaction.h"
#include "util/ascii_case.h"
#include "util/os_error.h"

namespace brimvale::core {

namespace {

using std::chrono::milliseconds;

// Marks the application's own lines, which `push` copies to the application log as they are; lines
// from other sources reach it as fixed hints.
constexpr std::string_view kRuntimeSource = "runtime";

struct NetworkHint {
  std::array<std::string_view, 3> words;  // any of them; empty ones never match
  std::string_view hint;
};

// The first row that matches wins, so a line holding both "certificate" and "timeout" gets the
// certificate hint. The words must be lower case, because the text is lowered before the search.
constexpr NetworkHint kNetworkHints[] = {
    {{"certificate", "x509", ""}, "核心 TLS/证书校验失败；请核对时间、节点证书或网络检查软件"},
    {{"no such host", "dns resolve", "dns lookup"}, "核心 DNS 解析失败；请检查节点域名和订阅 DNS 配置"},
    {{"timeout", "timed out", ""}, "核心网络连接或读取超时；不等同于模型流中断"},
    {{"connection reset", "broken pipe", "unexpected eof"}, "核心连接被重置或提前关闭；不等同于模型流中断"},
    {{"connection refused", "actively refused", ""}, "核心连接被拒绝；请核对节点服务、端口及本机防火墙"},
};
constexpr std::string_view kGenericErrorHint =
    "核心报告错误；请结合当前会话的 Mihomo 日志检查（应用日志不持久化原始流量明细）";

std::optional<std::string_view> network_hint(std::string_view text) {
  const std::string lowered = lower_ascii(text);
  for (const NetworkHint& row : kNetworkHints) {
    for (std::string_view word : row.words) {
      // Searching for an empty word succeeds at position 0, so without this test the blank filler
      // of the first row would match any text.
      if (!word.empty() && lowered.find(word) != std::string::npos) return row.hint;
    }
  }
  return std::nullopt;
}

AppError poisoned(std::string_view label) { return AppError::runtime(fmt::format("{} state lock poisoned", label)); }

std::string_view lock_label(RuntimeLock lock) {
  switch (lock) {
    case RuntimeLock::Child: return "child";
    case RuntimeLock::BinaryPath: return "binary path";
    case RuntimeLock::BinaryVersion: return "binary version";
    case RuntimeLock::ConfigPath: return "config path";
    case RuntimeLock::StartedAt: return "started at";
    case RuntimeLock::LastError: return "last error";
    case RuntimeLock::Phase: return "phase";
    case RuntimeLock::Ring: return "ring";
  }
  return "";
}

// The lock stays held for as long as the caller keeps the returned guard. Unlike `store` and
// `read_or_none`, this reports a damaged lock as an error.
template <typename T>
Result<typename GuardedMutex<T>::Guard> lock_field(GuardedMutex<T>& field, RuntimeLock label) {
  auto guard = field.lock();
  if (!guard) return fail(poisoned(lock_label(label)));
  return std::move(*guard);
}

// Stores `value` in the field; a damaged lock drops it, as every writer of the status fields does.
template <typename T, typename V>
void store(GuardedMutex<T>& field, V&& value) {
  if (auto guard = field.lock()) **guard = std::forward<V>(value);
}

// Returns a copy, so no lock is held afterwards. A damaged lock and an empty field look the same
// to the caller.
template <typename T>
std::optional<T> read_or_none(GuardedMutex<std::optional<T>>& field) {
  auto guard = field.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

// With the error code overload, a path that cannot be examined reads as false and does not throw.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// --- Ports named by the configuration ---

std::optional<std::uint16_t> read_port_digits(std::string_view text) {
  // `from_chars` takes no plus sign, so it is removed here: "+7890" gives 7890. "78x" stops before
  // the end and "65536" overflows; both name no port.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// A plain integer scalar below 65536; a quoted value is a string, not a port.
std::optional<std::uint16_t> mixed_port_of(const YAML::Node& root) {
  const YAML::Node node = root["mixed-port"];
  if (!node || !node.IsScalar() || node.Tag() == "!") return std::nullopt;
  std::string_view text = node.Scalar();
  if (text.starts_with('-')) return std::nullopt;
  return read_port_digits(text);
}

// Only a text can hold a ":"; any scalar without one names no port.
std::optional<std::uint16_t> controller_port_of(const YAML::Node& root) {
  const YAML::Node node = root["external-controller"];
  if (!node || !node.IsScalar()) return std::nullopt;
  const std::string& text = node.Scalar();
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return read_port_digits(std::string_view(text).substr(colon + 1));
}

// An empty member means that the configuration names no such port, and the start then skips its
// check.
struct NamedPorts {
  std::optional<std::uint16_t> mixed;
  std::optional<std::uint16_t> controller;
};

// Parser errors keep their own message. A root that is not a mapping is refused here, before the
// configuration file is written.
Result<NamedPorts> named_ports(std::string_view config_text) {
  try {
    const YAML::Node root = YAML::Load(std::string(config_text));
    if (!root.IsMap()) return fail(AppError::config(std::string(kConfigRootNotMapping)));
    return NamedPorts{mixed_port_of(root), controller_port_of(root)};
  } catch (const YAML::Exception& error) {
    return fail(AppError::config(error.what()));
  }
}

// The core binds with address reuse, so a port a stopped core left in TIME_WAIT counts as free here too.
Result<void> check_port_free(std::string_view label, std::uint16_t port) {
  const platform::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Reads `errno`, so it has to be called straight after the failing call, before anything else
  // can change it.
  auto taken = [&] {
    return fail(AppError::startup(StartupFailure::PortInUse, fmt::format("{} {}: {}", label, port, os_error_text(errno))));
  };
  if (!socket_fd.valid()) return taken();
  const int reuse = 1;
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return taken();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return taken();
  // With address reuse on both sides, Linux lets two sockets bind one port while neither is
  // listening. Listening brings out that conflict as well. The descriptor closes on return, which
  // frees the port for the core.
  if (::listen(socket_fd.get(), 1) != 0) return taken();
  return {};
}

// The output streams of one run still open; the pump that closes the last one tells the notice.
struct RunStreams {
  // Shared by the pump threads of one run. The decrement that reaches zero sends the notice, so it
  // goes out once.
  std::atomic<int> open = 0;
  CoreRunIdentity run;
  const MihomoRuntime* runtime = nullptr;  // the listener's key; never followed
};

// The thread is detached and may outlive the runtime, so it shares ownership of the log and the
// stream count. `source` is kept as a view and must refer to text that lives as long as the
// program, as the literals passed by the start do. An absent pipe is not counted.
void start_pump(const std::shared_ptr<CoreOutputLog>& output, std::string_view source, platform::UniqueFd pipe,
                const std::shared_ptr<RunStreams>& streams) {
  if (!pipe.valid()) return;
  ++streams->open;
  std::thread([output, source, pipe = std::move(pipe), streams]() mutable {
    // Capturing by reference works because the pump returns only after its last call of this sink.
    pump_core_output(std::move(pipe), [&](std::string_view level, std::string_view line) {
      output->push(level, source, line);
    });
    if (--streams->open == 0) notify_core_end(streams->runtime, streams->run);
  }).detach();
}

// An empty answer tells the status builder to choose between its stopped text and the text for an
// absent binary.
std::string_view phase_message(CoreRunState phase) {
  switch (phase) {
    case CoreRunState::Validating: return "正在校验配置";
    case CoreRunState::Starting: return "正在启动 Mihomo";
    case CoreRunState::Running: return "Mihomo 正在运行";
    case CoreRunState::Stopping: return "正在停止 Mihomo";
    default: return "";
  }
}

// True for the two phases that belong to a running `start_core`, which uses this to see whether
// another operation has moved the phase since.
bool start_in_progress(CoreRunState phase) { return phase == CoreRunState::Validating || phase == CoreRunState::Starting; }

}  // namespace

// --- The output ring ---

CoreOutputLog::CoreOutputLog(AppLogSink app_log, const Clock& clock) : app_log_(std::move(app_log)), clock_(clock) {}

void CoreOutputLog::app_log(AppLogLevel level, AppLogSource source, std::string_view text) const {
  if (app_log_) app_log_(level, source, text);
}

// Each line goes to the ring in redacted form. The application log gets less of the core's output:
// an error yields a hint, the generic one if no word matches; a warning yields one only on a
// match; info yields nothing. An error line with "i/o timeout" is logged there as the timeout
// hint, never as its own text.
void CoreOutputLog::push(std::string_view level, std::string_view source, std::string_view text) {
  const bool is_error = level == "error";
  if (source == kRuntimeSource) {
    app_log(is_error ? AppLogLevel::Error : AppLogLevel::Info, AppLogSource::Runtime, text);
  } else if (is_error || level == "warn" || level == "warning") {
    std::optional<std::string_view> hint = network_hint(text);
    if (!hint && is_error) hint = kGenericErrorHint;
    if (hint) app_log(is_error ? AppLogLevel::Error : AppLogLevel::Warn, AppLogSource::CoreNetwork, *hint);
  }
  // Redaction and time stamp are done before the lock is taken, so the two pump threads hold each
  // other up only for the insertion.
  CoreLogEntry entry{std::string(level), std::string(source), redact_core_log_text(text),
                     Timestamp::from_sys_time(clock_.now())};
  auto ring = ring_.lock();
  if (!ring) return;
  (*ring)->push_back(std::move(entry));
  while ((*ring)->size() > kCoreLogCapacity) (*ring)->pop_front();
}

std::vector<CoreLogEntry> CoreOutputLog::recent(std::size_t limit) {
  // A limit of 0 is raised to 1, and one above the capacity is lowered to it.
  const std::size_t count = std::clamp<std::size_t>(limit, 1, kCoreLogCapacity);
  auto ring = ring_.lock();
  if (!ring) return {};
  const std::deque<CoreLogEntry>& lines = **ring;
  // The newest lines are returned oldest first: of 10 lines with a count of 3, copying begins at
  // index 7.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

void CoreOutputLog::clear() {
  if (auto ring = ring_.lock()) (*ring)->clear();
}

// --- The runtime ---

// Steps shared by the refresh, the status read, the start and the stop; each runs with the child lock
// held where it touches the child.
struct MihomoRuntime::Internals {
  // The recorded child exited: release it, mark the run crashed and say why.
  static void note_exit(MihomoRuntime& runtime, std::optional<platform::JobChild>& child,
                        const platform::ExitStatus& status) {
    // The caller holds the child lock and passes the guarded value in, so this must not lock the
    // child itself. It takes the phase, ring and last-error locks meanwhile; code holding one of
    // those must not ask for the child lock.
    child.reset();
    set_core_phase(runtime, CoreRunState::Crashed);
    const std::string text = "Mihomo exited with " + platform::exit_status_text(status);
    runtime.output_->push("error", kRuntimeSource, text);
    store(runtime.last_error_, text);
  }

  // Runs the refusals that need no process first: binary, ports, file, configuration test. A
  // failure returns at once and leaves the phase as it is; `start_core` settles it.
  static Result<RuntimeStatus> spawn_core_process(MihomoRuntime& runtime, const CoreServices& services,
                                                  std::string_view config_text, const ConfigTestLimits& limits) {
    const auto binary = find_core_binary(services.host, services.resource_folder);
    if (!binary) return fail(AppError::runtime(std::string(kNoCoreBinary)));
    const NamedPorts ports = TRY(named_ports(config_text));
    if (ports.mixed) TRY(check_port_free("mixed port", *ports.mixed));
    if (ports.controller) TRY(check_port_free("controller port", *ports.controller));
    const std::filesystem::path folder = TRY(services.runtime_folder());
    const std::filesystem::path active = folder / storage::kActiveConfigFile;
    // Named by its path in the data folder: whatever stands at that name has to be found by the user.
    TRY(storage::naming_document_in(folder.parent_path(), active, write_runtime_file(services.fs, active, config_text)));
    // Tests the same file that is passed with "-f" below, so what was tested is what the core is
    // told to load.
    TRY(test_core_config(services.runner, *binary, folder, active, nullptr, limits));
    set_core_phase(runtime, CoreRunState::Starting);
    if (services.on_core_starting) services.on_core_starting();

    // The version is for display. Failing to learn it leaves the field empty and does not stop the
    // start.
    auto version = services.versions.version_with_cache(*binary);
    std::optional<std::string> recorded_version;
    if (version) recorded_version = std::move(*version);
    // One value serves both the run's stream record and the stored start time, so the identity in
    // the end notice equals the one `core_run_identity` builds. Taking the clock twice would make
    // them differ.
    const Timestamp started_at = Timestamp::from_sys_time(runtime.clock_.now());
    const platform::ProcessCommand command{
        .program = *binary, .arguments = {"-d", folder.string(), "-f", active.string()}, .working_folder = folder};
    auto spawned = services.runner.spawn_in_job(command, std::nullopt, platform::ProcessPurpose::Runtime);
    if (!spawned) return fail(AppError::runtime(spawned.error().text));
    // Read now, because the process object is moved into the child record before the pid is
    // logged.
    const std::uint32_t pid = spawned->pid();
    const auto streams = std::make_shared<RunStreams>();
    streams->run = CoreRunIdentity{pid, started_at};
    streams->runtime = &runtime;
    // Counted open before either pump runs, so the first to end cannot take itself for the last.
    streams->open = 1;
    start_pump(runtime.output_, "stdout", spawned->take_stdout(), streams);
    start_pump(runtime.output_, "stderr", spawned->take_stderr(), streams);
    // Gives back the starting count. With two pipes it goes 1, 2, 3 and here back to 2, if neither
    // has ended yet; if no stream is left open, the notice is sent from here.
    if (--streams->open == 0) notify_core_end(streams->runtime, streams->run);

    {
      // A damaged child lock drops the record here, and with it the process.
      auto child = TRY(lock_field(runtime.child_, RuntimeLock::Child));
      *child = std::move(*spawned);
    }
    *TRY(lock_field(runtime.binary_path_, RuntimeLock::BinaryPath)) = *binary;
    *TRY(lock_field(runtime.binary_version_, RuntimeLock::BinaryVersion)) = std::move(recorded_version);
    *TRY(lock_field(runtime.config_path_, RuntimeLock::ConfigPath)) = active;
    *TRY(lock_field(runtime.started_at_, RuntimeLock::StartedAt)) = started_at;
    *TRY(lock_field(runtime.last_error_, RuntimeLock::LastError)) = std::nullopt;
    // Set after the fields are stored, so a reader who sees Running finds this run's details and
    // not those of the previous one.
    set_core_phase(runtime, CoreRunState::Running);
    runtime.output_->push("info", kRuntimeSource, fmt::format("Mihomo started with pid {}", pid));
    // Polls the child again, so a core that exited at once gives a successful result whose status
    // says Crashed.
    return build_runtime_status(runtime, services);
  }

  // A damaged child lock counts as no child: the start dropped the process when it could not
  // record it.
  static bool child_recorded(MihomoRuntime& runtime) {
    auto child = runtime.child_.lock();
    return child && (*child)->has_value();
  }
};

// The log is held by shared pointer because pump threads may still push into it after the runtime
// is gone.
MihomoRuntime::MihomoRuntime(AppLogSink app_log, const Clock& clock)
    : clock_(clock), output_(std::make_shared<CoreOutputLog>(std::move(app_log), clock)) {}

void MihomoRuntime::damage_lock_for_test(RuntimeLock lock) {
  switch (lock) {
    case RuntimeLock::Child: child_.damage_for_test(); break;
    case RuntimeLock::BinaryPath: binary_path_.damage_for_test(); break;
    case RuntimeLock::BinaryVersion: binary_version_.damage_for_test(); break;
    case RuntimeLock::ConfigPath: config_path_.damage_for_test(); break;
    case RuntimeLock::StartedAt: started_at_.damage_for_test(); break;
    case RuntimeLock::LastError: last_error_.damage_for_test(); break;
    case RuntimeLock::Phase: phase_.damage_for_test(); break;
    case RuntimeLock::Ring: output_->damage_for_test(); break;
  }
}

// True while the recorded child runs. An exit is recorded by the call that finds it, which also
// releases the child, so later calls return false without logging it again. The zero wait makes
// this a poll.
Result<bool> refresh_core_process_state(MihomoRuntime& runtime) {
  auto child = TRY(lock_field(runtime.child_, RuntimeLock::Child));
  if (!child->has_value()) return false;
  auto exited = platform::wait_process_exit(**child, milliseconds{0});
  if (!exited) return fail(AppError::runtime(exited.error().text));
  if (!*exited) return true;
  MihomoRuntime::Internals::note_exit(runtime, *child, **exited);
  return false;
}

// The system may reuse a pid, so the start time goes with it to tell two runs apart. The refresh
// comes first because a crash does not clear the stored start time.
std::optional<CoreRunIdentity> core_run_identity(MihomoRuntime& runtime) {
  const auto running = refresh_core_process_state(runtime);
  if (!running || !*running) return std::nullopt;
  const std::optional<Timestamp> started_at = read_or_none(runtime.started_at_);
  if (!started_at) return std::nullopt;
  // The refresh has released its lock by now and a stop may have taken the child since, so its
  // presence is tested again.
  auto child = runtime.child_.lock();
  if (!child || !(*child)->has_value()) return std::nullopt;
  return CoreRunIdentity{(**child)->pid(), *started_at};
}

// More than a read: it polls the child, and an exit found here is recorded just as a refresh would
// record it.
RuntimeStatus build_runtime_status(MihomoRuntime& runtime, const CoreServices& services) {
  // Stays in force when the phase lock is damaged, so an unreadable phase is reported as a crash.
  CoreRunState phase = CoreRunState::Crashed;
  if (auto stored = runtime.phase_.lock()) phase = **stored;

  std::optional<std::uint32_t> pid;
  if (auto child = runtime.child_.lock(); child && (*child)->has_value()) {
    auto exited = platform::wait_process_exit(***child, milliseconds{0});
    // The poll itself failed, so nothing is known of an exit: the child stays recorded and its pid
    // is still reported beside the Crashed phase.
    if (!exited) {
      store(runtime.last_error_, exited.error().text);
      set_core_phase(runtime, CoreRunState::Crashed);
      phase = CoreRunState::Crashed;
      pid = (*child)->value().pid();
    } else if (!*exited) {
      // A live child outranks the stored phase in this answer; the stored phase is left alone.
      phase = CoreRunState::Running;
      pid = (*child)->value().pid();
    } else {
      MihomoRuntime::Internals::note_exit(runtime, **child, **exited);
      phase = CoreRunState::Crashed;
    }
  }

  RuntimeStatus status;
  status.phase = phase;
  status.pid = pid;
  const std::optional<std::filesystem::path> recorded = read_or_none(runtime.binary_path_);
  std::optional<std::filesystem::path> binary;
  // The recorded binary is preferred while its file exists; otherwise a new search shows what a
  // next start would find.
  if (recorded && names_regular_file(*recorded)) {
    binary = recorded;
  } else {
    binary = find_core_binary(services.host, services.resource_folder);
  }
  if (binary) {
    status.binary_available = true;
    status.binary_path = binary->string();
    // The recorded version describes the process that was started, so it is used only while that
    // process is there and the path is the same. Otherwise the cache is asked about the file
    // found.
    status.version = pid && binary == recorded ? read_or_none(runtime.binary_version_)
                                               : services.versions.cached_version(*binary);
  } else if (recorded) {
    status.binary_path = recorded->string();
  }
  if (auto config = read_or_none(runtime.config_path_)) status.config_path = config->string();
  status.started_at = read_or_none(runtime.started_at_);
  status.last_error = read_or_none(runtime.last_error_);

  // A crash shows the last error. In other phases an earlier error remains in `last_error` but
  // does not replace the message.
  if (phase == CoreRunState::Crashed) {
    status.message = status.last_error.value_or("Mihomo 异常退出");
  } else if (const std::string_view message = phase_message(phase); !message.empty()) {
    status.message = std::string(message);
  } else {
    status.message = std::string(status.binary_available ? "Mihomo 已停止" : kNoCoreBinary);
  }
  // Just two words: Validating, Starting and Stopping all read as "stopped" here, and `phase`
  // carries the difference.
  status.state = phase == CoreRunState::Running ? "running" : "stopped";
  return status;
}

// Takes the phase lock itself, so `start_core` lets its own phase guards go before calling it.
void set_core_phase(MihomoRuntime& runtime, CoreRunState phase) { store(runtime.phase_, phase); }

Result<RuntimeStatus> start_core(MihomoRuntime& runtime, const CoreServices& services, std::string_view config_text,
                                 const ConfigTestLimits& limits) {
  // Has to come before the phase test: if the last core died unnoticed, the phase still says
  // Running and the start would be refused as busy. The refresh turns it into Crashed, which is
  // accepted.
  if (TRY(refresh_core_process_state(runtime))) return fail(AppError::conflict(std::string(kCoreAlreadyRunning)));
  {
    // Test and change happen under one guard, so of two starts at the same moment the second sees
    // Validating and is refused.
    auto phase = TRY(lock_field(runtime.phase_, RuntimeLock::Phase));
    switch (*phase) {
      case CoreRunState::Stopped:
      case CoreRunState::Crashed:
      case CoreRunState::Uninitialized: break;
      default: return fail(AppError::conflict(std::string(kCoreBusy)));
    }
    *phase = CoreRunState::Validating;
  }
  Result<RuntimeStatus> started = MihomoRuntime::Internals::spawn_core_process(runtime, services, config_text, limits);
  // With a child recorded, the failure came from a later step such as a damaged field lock. The
  // process exists, so the phase is not set to an ended one.
  if (!started && !MihomoRuntime::Internals::child_recorded(runtime)) {
    bool still_starting = false;
    if (auto phase = runtime.phase_.lock()) still_starting = start_in_progress(**phase);
    // A stop during the start has already moved the phase to Stopping or Stopped, and that must
    // stand. The failure is recorded only while the phase still belongs to this start.
    if (still_starting) {
      store(runtime.last_error_, redact_core_log_text(error_display_text(started.error())));
      // A start refused because a port is taken ran no core: nothing crashed, the core stays stopped.
      const bool ran_nothing = started.error().kind == AppError::Kind::Startup &&
                               started.error().startup_reason == StartupFailure::PortInUse;
      set_core_phase(runtime, ran_nothing ? CoreRunState::Stopped : CoreRunState::Crashed);
    }
  }
  return started;
}

// Succeeds without a child too, ending in Stopped. The callback runs before the phase changes and
// before the kill, so its receiver knows of the request when the streams end.
Result<RuntimeStatus> stop_core_process(MihomoRuntime& runtime, const CoreServices& services) {
  if (services.on_stop_requested) services.on_stop_requested();
  set_core_phase(runtime, CoreRunState::Stopping);
  {
    // Held from the kill to the reset, so no refresh can find the killed child in between and
    // record a crash. Status reads wait for the lock meanwhile.
    auto child = TRY(lock_field(runtime.child_, RuntimeLock::Child));
    if (child->has_value()) {
      // Neither a failed kill nor a child slow to go stops the reset: dropping the record kills the
      // group once more.
      (void)platform::kill_and_wait(**child, platform::kKillWait);
      runtime.output_->push("info", kRuntimeSource, fmt::format("Mihomo stopped with pid {}", (*child)->pid()));
      child->reset();
    }
  }
  *TRY(lock_field(runtime.started_at_, RuntimeLock::StartedAt)) = std::nullopt;
  set_core_phase(runtime, CoreRunState::Stopped);
  return build_runtime_status(runtime, services);
}

Result<RuntimeStatus> stop_core_at_user_request(MihomoRuntime& runtime, const CoreServices& services,
                                                const std::function<Result<void>()>& keep_stopped,
                                                const std::function<void()>& before_stop) {
  // Comes first so that its failure returns with the core still running and nothing logged.
  // `keep_stopped` must hold a function, while `before_stop` may be empty.
  TRY(keep_stopped());
  runtime.output()->app_log(AppLogLevel::Info, AppLogSource::Runtime, kUserStopLine);
  if (before_stop) before_stop();
  return stop_core_process(runtime, services);
}

void push_core_log(MihomoRuntime& runtime, std::string_view level, std::string_view source, std::string_view text) {
  runtime.output()->push(level, source, text);
}

std::vector<CoreLogEntry> recent_core_logs(MihomoRuntime& runtime, std::size_t limit) {
  return runtime.output()->recent(limit);
}

void clear_core_logs(MihomoRuntime& runtime) { runtime.output()->clear(); }

nlohmann::ordered_json serialize_runtime_log_entries(const std::vector<CoreLogEntry>& entries) {
  // Made an array explicitly, since a default JSON value is null: no entries give [] and not null.
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const CoreLogEntry& entry : entries) {
    // The ordered type keeps the members in the order in which they are assigned below.
    nlohmann::ordered_json line;
    line["timestamp"] = format_rfc3339(entry.timestamp);
    line["level"] = entry.level;
    line["source"] = entry.source;
    line["message"] = entry.message;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace brimvale::core
