#include "nodes/node_test.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/config_inspection.h"
#include "nodes/manual_outbound.h"
#include "records/runtime.h"
#include "storage/settings_store.h"

namespace brimvale::nodes {
namespace {

using SteadyClock = std::chrono::steady_clock;

Unexpected conflict(std::string_view text) { return fail(AppError::conflict(std::string(text))); }
Unexpected invalid_input(std::string text) { return fail(AppError::invalid_input(std::move(text))); }

// Names that stand for no node of their own.
constexpr std::array<std::string_view, 5> kBuiltInNames = {"PASS", "DIRECT", "REJECT", "COMPATIBLE", "REJECT-DROP"};
constexpr std::array<std::string_view, 10> kNonNodeTypes = {"Pass",     "Relay",    "Direct",     "Reject",     "URLTest",
                                                            "Selector", "Fallback", "RejectDrop", "Compatible", "LoadBalance"};
// Groups that rule mode does not start from.
constexpr std::array<std::string_view, 3> kNotRuleSeeds = {"PASS", "GLOBAL", "COMPATIBLE"};
constexpr std::string_view kGlobalGroup = "GLOBAL";

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool is_testable_node(const std::string& name, const core::CoreJson& entry) {
  if (is_one_of(name, kBuiltInNames) || profiles::is_subscription_status_pseudo_node(name)) return false;
  const auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return false;
  return !is_one_of(type->get_ref<const std::string&>(), kNonNodeTypes);
}

std::vector<std::string> seeds_for(const core::CoreJson& proxies, RoutingMode routing_mode, ProxyMode kind) {
  if (kind == ProxyMode::Ai) return {std::string(profiles::kOpenAiGroupName)};
  if (routing_mode == RoutingMode::Global) return {std::string(kGlobalGroup)};
  std::vector<std::string> seeds;
  for (const auto& [name, entry] : proxies.items()) {
    if (!entry.is_object()) continue;
    const auto all = entry.find("all");
    if (all == entry.end() || !all->is_array()) continue;
    if (is_one_of(name, kNotRuleSeeds) || name == profiles::kOpenAiGroupName) continue;
    seeds.push_back(name);
  }
  std::ranges::sort(seeds);
  return seeds;
}

}  // namespace

std::string too_many_nodes_text(std::size_t limit) {
  return fmt::format("当前配置超过 {} 个测试节点，请拆分配置后测试；本次未开始", limit);
}

Result<NodeTestScope> load_node_test_scope(const NodeTestScopeSources& sources, ProxyMode kind) {
  const std::filesystem::path data_dir = TRY(sources.data_folder());
  const AppSettings settings = TRY(sources.load_settings(data_dir));
  if (kind == ProxyMode::Manual) {
    if (settings.manual_outbound) return conflict(kLegacyFixedOutboundText);
    if (settings.proxy_mode == ProxyMode::Ai) return conflict(kAiModeInForceText);
  } else if (settings.proxy_mode != ProxyMode::Ai) {
    return conflict(kSwitchToAiFirstText);
  }
  const PersistentAppState state = TRY(storage::load_persistent_state(sources.fs, data_dir));
  const RuntimeStatus core_status = core::build_runtime_status(sources.core, sources.core_services);
  if (core_status.phase != CoreRunState::Running) return conflict(kStartCoreFirstText);
  if (!state.active_profile_id || !state.active_revision_id) return conflict(kChooseConfigFirstText);
  const ProfileRecord profile = TRY(sources.store.load_profile_record(data_dir, *state.active_profile_id));
  if (kind == ProxyMode::Ai) {
    const bool generating = sources.policy_generation_running ? TRY(sources.policy_generation_running()) : false;
    if (!profile.openai_policy.enabled || generating) return conflict(kFinishAiPolicyFirstText);
  }
  if (profile.routing_mode == RoutingMode::Direct) return conflict(kDirectModeText);
  return NodeTestScope{
      .kind = kind,
      .profile_id = *state.active_profile_id,
      .revision_id = *state.active_revision_id,
      .mode_revision = settings.proxy_mode_revision,
      .runtime_pid = core_status.pid,
      .runtime_started_at = core_status.started_at,
      .routing_mode = profile.routing_mode,
  };
}

Result<std::vector<std::string>> collect_test_nodes(const core::CoreJson& proxies, RoutingMode routing_mode,
                                                    ProxyMode kind) {
  if (!proxies.is_object()) return fail(AppError::runtime(std::string(kNodeListMalformedText)));
  if (proxies.size() > kMaxProxyEntries) return invalid_input(std::string(kNodeGraphTooLargeText));
  if (routing_mode == RoutingMode::Direct) return std::vector<std::string>{};
  const std::size_t limit = kind == ProxyMode::Ai ? kMaxHealthCheckNodes : kMaxLatencyTestNodes;

  std::deque<std::string> queue;
  for (std::string& seed : seeds_for(proxies, routing_mode, kind)) queue.push_back(std::move(seed));
  std::unordered_set<std::string> visited;
  std::set<std::string> nodes;  // byte order, each name once
  std::size_t references = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(name).second) continue;
    const auto found = proxies.find(name);
    if (found == proxies.end() || !found->is_object()) continue;
    const core::CoreJson& entry = *found;
    if (const auto all = entry.find("all"); all != entry.end() && all->is_array()) {
      references += all->size();
      if (references > kMaxMemberReferences) return invalid_input(std::string(kTooManyReferencesText));
      for (const auto& member : *all) {
        if (member.is_string()) queue.push_back(member.get<std::string>());
      }
      continue;
    }
    if (!is_testable_node(name, entry)) continue;
    nodes.insert(std::move(name));
    if (nodes.size() > limit) return invalid_input(too_many_nodes_text(limit));
  }
  return std::vector<std::string>(nodes.begin(), nodes.end());
}

std::pair<NodeTestState, std::optional<std::uint64_t>> node_state_of(const core::NodeDelayOutcome& outcome) {
  using Kind = core::NodeDelayOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Delay: return {NodeTestState::Passed, outcome.delay_ms};
    case Kind::CoreTimeout: return {NodeTestState::Timeout, std::nullopt};
    case Kind::CoreUnavailable: return {NodeTestState::Failed, std::nullopt};
    case Kind::Failed: return {NodeTestState::Unavailable, std::nullopt};
  }
  return {NodeTestState::Unavailable, std::nullopt};
}

namespace {

struct ProbeOutcome {
  std::string name;
  NodeTestState state = NodeTestState::Unavailable;
  std::optional<std::uint64_t> delay_ms;
};

// What the round, its probes and its scope checks share, touched only on the round's strand. Every
// event that may end a wait (an outcome, a check's answer, the stop order) sets `woken` and cancels
// the wake timer.
struct RoundState {
  explicit RoundState(const asio::any_io_executor& executor) : wake(executor) {}

  void notify() {
    woken = true;
    wake.cancel();
  }

  asio::steady_timer wake;
  bool woken = false;
  bool stop_ordered = false;
  bool closed = false;  // the round left its loop: outcomes and check answers are no longer taken
  std::size_t in_flight = 0;
  std::deque<ProbeOutcome> finished;
  // One per probe started; a deque keeps each in place while its probe may still use it.
  std::deque<asio::cancellation_signal> probe_signals;
  // The scope check under way, at most one: it runs on the blocking pool while the round keeps
  // watching the stop order and its time limit. `checked` is the outcome it was started for (none for
  // a tick); `check_answer` is set when it has answered.
  bool checking = false;
  std::optional<ProbeOutcome> checked;
  std::optional<bool> check_answer;
  std::shared_ptr<asio::cancellation_signal> check_signal;
};

// Runs the finish steps once, when the round ends by itself or its task is dropped.
class FinishGuard {
 public:
  explicit FinishGuard(std::shared_ptr<NodeTestRun> run) : run_(std::move(run)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  ~FinishGuard() { finish_node_test_run(*run_); }

 private:
  std::shared_ptr<NodeTestRun> run_;
};

// The probes and the scope check in flight. Closing it abandons them: their requests are cancelled,
// the check's waiter leaves (its body still runs to its end on the blocking pool) and whatever they
// still answer is never taken.
class ProbeSet {
 public:
  explicit ProbeSet(std::shared_ptr<RoundState> state) : state_(std::move(state)) {}
  ProbeSet(const ProbeSet&) = delete;
  ProbeSet& operator=(const ProbeSet&) = delete;
  // A task dropped without leaving its loop cancels nothing: its runtime is going away.
  ~ProbeSet() { state_->closed = true; }

  void close() {
    state_->closed = true;
    for (asio::cancellation_signal& signal : state_->probe_signals) signal.emit(asio::cancellation_type::terminal);
    if (state_->checking) state_->check_signal->emit(asio::cancellation_type::terminal);
  }

 private:
  std::shared_ptr<RoundState> state_;
};

asio::awaitable<void> probe_test_node(std::shared_ptr<RoundState> state, core::ControllerClient client,
                                      std::shared_ptr<NodeTestRun> run, std::string name, NodeProbeTarget target) {
  record_node_result(*run, name, NodeTestState::Testing, std::nullopt);
  auto testing = core::test_node_delay(client, name, target.url, target.expected_status, target.timeout_ms);
  const core::NodeDelayOutcome outcome = co_await std::move(testing);
  if (state->closed) co_return;
  auto [node_state, delay] = node_state_of(outcome);
  --state->in_flight;
  state->finished.push_back(ProbeOutcome{std::move(name), node_state, delay});
  state->notify();
}

asio::awaitable<void> check_scope(std::shared_ptr<RoundState> state, TaskRuntime& runtime,
                                  NodeTestScopeLoader load_scope, NodeTestScope scope) {
  auto body = [load_scope = std::move(load_scope), kind = scope.kind] { return load_scope(kind); };
  auto loading = runtime.run_blocking(std::move(body));
  const auto loaded = co_await std::move(loading);
  if (state->closed) co_return;
  state->check_answer = loaded && *loaded && **loaded == scope;
  state->notify();
}

// Starts the scope check of a tick (`outcome` none) or of an outcome about to be recorded.
void start_scope_check(const std::shared_ptr<RoundState>& state, const asio::any_io_executor& executor,
                       TaskRuntime& runtime, const NodeTestScopeLoader& load_scope, const NodeTestScope& scope,
                       std::optional<ProbeOutcome> outcome) {
  state->checking = true;
  state->checked = std::move(outcome);
  state->check_answer.reset();
  // The completion handler keeps the signal alive for as long as the check may look at its slot; a
  // check that failed inside counts as a changed scope.
  auto signal = std::make_shared<asio::cancellation_signal>();
  state->check_signal = signal;
  auto done = [state, signal](const std::exception_ptr& fault) {
    if (!fault || state->closed) return;
    state->check_answer = false;
    state->notify();
  };
  asio::co_spawn(executor, check_scope(state, runtime, load_scope, scope),
                 asio::bind_cancellation_slot(signal->slot(), std::move(done)));
}

}  // namespace

asio::awaitable<void> run_node_test_round(TaskRuntime& runtime, NodeTestScopeLoader load_scope,
                                          core::ControllerClient client, std::shared_ptr<NodeTestRun> run,
                                          NodeTestScope scope, NodeTestRoundOptions options) {
  const FinishGuard finish(run);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RoundState>(executor);
  const bool stopped_before = run->cancel_signal().subscribe([state, executor] {
    asio::post(executor, [state] {
      state->stop_ordered = true;
      state->notify();
    });
  });
  if (stopped_before) {
    run->cancel_signal().unsubscribe();
    co_return;
  }

  std::vector<std::string> names;
  for (NodeTestResult& node : snapshot_node_test_run(*run).nodes) names.push_back(std::move(node.name));
  const NodeProbeTarget& target = scope.kind == ProxyMode::Ai ? options.health_probe : options.latency_probe;
  const auto limit = scope.kind == ProxyMode::Ai ? options.health_check_limit : options.latency_test_limit;
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  SteadyClock::time_point next_tick = SteadyClock::now();
  std::size_t next_name = 0;
  ProbeSet probes(state);

  // Each pass asks the sources in a fixed order (stop order, tick, time limit, probes) and handles
  // the first that is ready, so a stop and a changed scope win over outcomes ready at the same time.
  // A scope check runs on the blocking pool, however long that takes: while it has not answered,
  // only the stop order and the time limit are watched, and either of them abandons it. An answer
  // that came back finishes the step it was started for before the other sources are asked.
  for (;;) {
    state->woken = false;
    if (state->stop_ordered) break;
    if (state->check_answer) {
      const bool unchanged = *state->check_answer;
      std::optional<ProbeOutcome> outcome = std::move(state->checked);
      state->checking = false;
      state->checked.reset();
      state->check_answer.reset();
      if (!unchanged) {
        end_node_test_run(*run, true, kNodeTestScopeChangedText);
        break;
      }
      if (outcome) record_node_result(*run, outcome->name, outcome->state, outcome->delay_ms);
      continue;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    if (!state->checking && now >= next_tick) {
      next_tick += options.scope_tick;
      if (next_tick <= now) next_tick = now + options.scope_tick;
      start_scope_check(state, executor, runtime, load_scope, scope, std::nullopt);
      continue;
    }
    if (now >= deadline) {
      end_node_test_run(*run, false, kNodeTestTimeLimitText);
      break;
    }
    if (!state->checking) {
      while (state->in_flight < options.max_in_flight && next_name < names.size()) {
        ++state->in_flight;
        asio::cancellation_signal& signal = state->probe_signals.emplace_back();
        asio::co_spawn(executor, probe_test_node(state, client, run, names[next_name++], target),
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
      }
      if (!state->finished.empty()) {
        ProbeOutcome outcome = std::move(state->finished.front());
        state->finished.pop_front();
        start_scope_check(state, executor, runtime, load_scope, scope, std::move(outcome));
        continue;
      }
      if (next_name == names.size() && state->in_flight == 0) {
        mark_node_test_completed(*run);
        break;
      }
    }
    if (state->woken) continue;
    state->wake.expires_at(state->checking ? deadline : std::min(next_tick, deadline));
    std::error_code ignored;
    auto waiting = state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  probes.close();
  run->cancel_signal().unsubscribe();
}

}  // namespace brimvale::nodes
