#pragma once
// The node tests of the running configuration: what a run belongs to (its scope) and how it is read,
// which proxies of the core's list are real nodes to test, and the round that asks the core for one
// delay test per node, at most a few at a time, while it keeps watching the scope, the stop order
// and its total time limit.
//
// The round is one task on the runtime's strand of its own; its probes and the waiters of its scope
// checks run on that strand too, so the round's own state needs no lock. The checks themselves run on
// the blocking pool, and the round does not wait for them to keep its stop order and time limit. It
// takes only the run's lock, through the run operations.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective.h"
#include "core/core_services.h"
#include "core/mihomo_api.h"
#include "core/runtime.h"
#include "nodes/node_test_run.h"
#include "platform/file_system.h"
#include "records/node_test.h"
#include "records/settings.h"
#include "storage/profile_store.h"
#include "util/result.h"
#include "util/task_runtime.h"

namespace brimvale::nodes {

// Refusals of the scope, all Conflict.
inline constexpr std::string_view kSwitchToAiFirstText = "请先切换到 AI 代理模式，再检查节点";
inline constexpr std::string_view kStartCoreFirstText = "请先启动核心，再测试节点；测试不会自动启动代理";
inline constexpr std::string_view kChooseConfigFirstText = "请先选用订阅或本地配置";
inline constexpr std::string_view kFinishAiPolicyFirstText = "请先完成 AI 策略生成，再进行健康检查";
inline constexpr std::string_view kDirectModeText = "直连模式不使用代理节点，请切回规则或全局模式后测试";

// Refusals of the node collection.
inline constexpr std::string_view kNodeListMalformedText = "核心节点列表格式异常，请刷新后重试";  // Runtime
inline constexpr std::string_view kNodeGraphTooLargeText = "核心节点图过大，请拆分配置后测试";    // InvalidInput
inline constexpr std::string_view kTooManyReferencesText = "策略组引用过多，请拆分配置后测试";    // InvalidInput
inline constexpr std::string_view kNoTestableNodesText =
    "当前配置没有可测试的实际节点；请检查策略组及提供器是否已加载";  // InvalidInput

inline constexpr std::size_t kMaxProxyEntries = 20000;
inline constexpr std::size_t kMaxMemberReferences = 100000;
inline constexpr std::size_t kMaxLatencyTestNodes = 1000;
inline constexpr std::size_t kMaxHealthCheckNodes = 10;

// "当前配置超过 {limit} 个测试节点，请拆分配置后测试；本次未开始" (InvalidInput).
[[nodiscard]] std::string too_many_nodes_text(std::size_t limit);

// Where the scope of a run is read from. Each member must outlive the calls made with it.
struct NodeTestScopeSources {
  platform::FileSystem& fs;
  const storage::ProfileStore& store;
  core::MihomoRuntime& core;
  const core::CoreServices& core_services;
  std::function<Result<std::filesystem::path>()> data_folder;
  std::function<Result<AppSettings>(const std::filesystem::path& data_dir)> load_settings;
  // Whether the AI policy generation runs; empty while the application has no such generation.
  std::function<Result<bool>()> policy_generation_running = {};
};

// Blocking. The scope of a run of `kind` now, or why no run of that kind may work now.
[[nodiscard]] Result<NodeTestScope> load_node_test_scope(const NodeTestScopeSources& sources, ProxyMode kind);

// The real nodes behind the groups a run of `kind` tests, in ascending byte order of their names,
// from the `proxies` object of the core's proxy list.
[[nodiscard]] Result<std::vector<std::string>> collect_test_nodes(const core::CoreJson& proxies,
                                                                  RoutingMode routing_mode, ProxyMode kind);

// The probe of one kind of run: where the core is asked to go and what it must answer.
struct NodeProbeTarget {
  std::string url;
  std::string expected_status;
  std::uint32_t timeout_ms = 0;  // the core's own limit; the request gets one second more
};

struct NodeTestRoundOptions {
  std::size_t max_in_flight = 4;
  std::chrono::steady_clock::duration scope_tick = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration latency_test_limit = std::chrono::seconds(900);
  std::chrono::steady_clock::duration health_check_limit = std::chrono::seconds(40);
  NodeProbeTarget latency_probe{std::string(profiles::kHealthCheckUrl), "204", 5000};
  NodeProbeTarget health_probe{std::string(profiles::kOpenAiReachabilityUrl), "401", 8000};
};

// The scope a run of that kind would have now (blocking).
using NodeTestScopeLoader = std::function<Result<NodeTestScope>(ProxyMode kind)>;

// The state a delay test's outcome gives a node, with the delay of a pass.
[[nodiscard]] std::pair<NodeTestState, std::optional<std::uint64_t>> node_state_of(const core::NodeDelayOutcome& outcome);

// The round of one created run, to be spawned detached: runs the probes, records their outcomes and
// ends the run with its finish steps, however the task ends. `runtime` runs the scope checks.
[[nodiscard]] asio::awaitable<void> run_node_test_round(TaskRuntime& runtime, NodeTestScopeLoader load_scope,
                                                        core::ControllerClient client,
                                                        std::shared_ptr<NodeTestRun> run, NodeTestScope scope,
                                                        NodeTestRoundOptions options);

}  // namespace brimvale::nodes
