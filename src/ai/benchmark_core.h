#pragma once
// The private core the policy generation probes through: a second mihomo process of its own, in a
// folder of its own under the data folder ("benchmarks/openai-<uuid>"), on two loopback ports and with
// a random controller secret, running the profile's nodes behind one marker group. The user's core,
// its configuration and its connections are never touched.
//
// The folder holds the controller secret and the nodes' credentials: it is owner-only (0700) and its
// configuration file 0600. The process is started through the runner, so it dies with the application;
// a folder left behind by a killed application is removed at the next setup.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/openai_cost.h"
#include "config/effective.h"
#include "core/core_services.h"
#include "core/mihomo_api.h"
#include "platform/process.h"
#include "records/settings.h"
#include "text/hidden_secrets.h"
#include "util/result.h"
#include "util/task_runtime.h"

namespace brimvale::ai {

inline constexpr std::string_view kBenchmarksFolder = "benchmarks";
inline constexpr std::string_view kBenchmarkFolderPrefix = "openai-";
inline constexpr std::string_view kBenchmarkConfigFile = "benchmark.yaml";
inline constexpr std::string_view kProxyGroupsNotListText = "proxy-groups 必须是数组";
inline constexpr auto kBenchmarkReadyLimit = std::chrono::seconds(20);

// A profile proxy or group named like the marker group, or a proxy named like the managed failover
// group, would fail the benchmark core or the commit only after every test: the generation refuses it
// at its start. (A profile group named like the failover group is replaced by the builder and stays.)
inline constexpr std::string_view kReservedNameConflictText = "配置中的名称与 OpenAI 灾备保留名称冲突：";
[[nodiscard]] Result<void> refuse_reserved_names(std::string_view source);

// The defaults with a fresh secret, the two ports and the manual network mode.
[[nodiscard]] AppSettings benchmark_settings(std::uint16_t mixed_port, std::uint16_t controller_port);

// The profile's configuration without user rules, "warning" logging, no rule providers or sub-rules
// (nor the names of rule providers in `dns` and the sniffer), the marker group listing the candidates
// first among the groups, and one MATCH rule to it. `home` is where the benchmark core will run.
[[nodiscard]] Result<std::string> build_benchmark_config(std::string_view source, const AppSettings& settings,
                                                         const std::vector<BenchmarkCandidate>& candidates,
                                                         const profiles::CoreHome& home);

struct BenchmarkCoreServices {
  TaskRuntime& runtime;
  const core::CoreServices& core;
  std::filesystem::path data_dir;
  std::chrono::steady_clock::duration ready_limit = kBenchmarkReadyLimit;
};

// The instance's process, shared between the task that runs it and the task manager, which ends it
// when the application goes before the task's frame does (a child must not outlive its runner).
class BenchmarkProcess {
 public:
  explicit BenchmarkProcess(platform::JobChild child) : child_(std::move(child)) {}
  // Kills and reaps the process; idempotent, from any thread.
  void end();

 private:
  std::mutex mutex_;
  std::optional<platform::JobChild> child_;
};

// A running instance. Dropping it stops it: the process is killed and reaped, the folder removed.
class BenchmarkCore {
 public:
  BenchmarkCore(platform::JobChild child, std::filesystem::path folder, core::ControllerClient client,
                HiddenSecret secret);
  BenchmarkCore(BenchmarkCore&& other) noexcept;
  BenchmarkCore& operator=(BenchmarkCore&&) = delete;
  BenchmarkCore(const BenchmarkCore&) = delete;
  BenchmarkCore& operator=(const BenchmarkCore&) = delete;
  ~BenchmarkCore();

  [[nodiscard]] const core::ControllerClient& client() const { return client_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] const std::shared_ptr<BenchmarkProcess>& process() const { return process_; }

  // Kills and reaps the process and removes the folder; errors are ignored. Idempotent.
  void stop();

 private:
  std::shared_ptr<BenchmarkProcess> process_;
  std::filesystem::path folder_;
  core::ControllerClient client_;
  // The core's own controller secret, hidden in every text while the core runs.
  HiddenSecret secret_;
};

// Reserves the ports, builds the configuration, prepares the folder (geodata copied from "runtime"),
// tests the configuration with the core binary and starts it. Blocking (the test runs here). Every
// failure leaves no folder and no port behind.
[[nodiscard]] Result<BenchmarkCore> start_benchmark_core(const BenchmarkCoreServices& services,
                                                         std::string_view source,
                                                         const std::vector<BenchmarkCandidate>& candidates);

// Ready once the controller answers and its proxies hold the marker group (the core answers before its
// configuration is applied); Runtime kControllerStartTimeoutText after the limit.
[[nodiscard]] asio::awaitable<Result<void>> wait_for_benchmark_core(const BenchmarkCore& core,
                                                                   std::chrono::steady_clock::duration limit);

// Removes every "benchmarks/openai-*" folder a killed application left; errors are ignored.
void remove_leftover_benchmark_folders(const std::filesystem::path& data_dir);

}  // namespace brimvale::ai
