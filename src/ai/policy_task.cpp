/*
 * Carries one generation from the stored profile to the commit and reports each stage to the
 * manager. run_openai_policy_task drives generate_openai_policy, which prepares the candidates,
 * starts a benchmark core, probes them twice, ranks and selects, then commits; the outcome ends in
 * complete_task or fail_task. Results travel as return values, while counts and messages go
 * through the manager's locked snapshot, so a failing progress report also ends the generation.
 * begin has to claim the slot before the task runs, because the two ending methods free it.
 */
#include "ai/policy_task.h"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "ai/policy_scoring.h"
#include "storage/profile_documents.h"
#include "text/redaction.h"

namespace brimvale::ai {
namespace {

using Phase = PolicyTaskPhase;

AppError lock_damaged() { return AppError::runtime(std::string(kTaskLockDamagedText)); }

Timestamp now_of(const Clock& clock) { return Timestamp::from_sys_time(clock.now()); }

// `healthy` is used only in the general form, which also covers 0. With 3 selected and 12 healthy
// the text names both numbers; with 2 selected it names only the pair.
std::string completion_message(std::size_t selected, std::uint64_t healthy) {
  if (selected == 2) return "已生成 2 个可用节点 · 一主一备";
  if (selected == 1) return "已生成 1 个合格节点 · 单节点运行，暂无备用";
  return fmt::format("已生成 {} 个节点，{} 个候选通过检测", selected, healthy);
}

// One reachable target is enough to go on to the re-test, so a node that fails ChatGPT but passes
// the API stays in.
bool passed_either(const NodeProbeResult& result) {
  return result.chatgpt.state == ProbeState::Passed || result.openai_api.state == ProbeState::Passed;
}

// The names the benchmark core is asked about: each node's name as written, which may differ from
// its trimmed identity by surrounding white space.
std::vector<std::string> core_names_of(const std::vector<BenchmarkCandidate>& candidates) {
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const BenchmarkCandidate& candidate : candidates) names.push_back(candidate.core_name);
  return names;
}

// The profile as the generation read it at its start.
struct PreparedGeneration {
  std::filesystem::path data_dir;
  ProfileRecord record;
  // Remembered here and handed to the commit as the expected revision, so the commit can tell
  // which revision the nodes were measured from.
  Uuid revision_id;
  std::string source;
  ResolvedNodeCosts costs;
  // Owns the tested candidates. PassedNode points into this vector, so it must stay in place and
  // unchanged until the re-test is over.
  CandidateFunnel funnel;
};

// Gathers everything the benchmark needs without suspending. The first failing read ends the
// generation before a core is started.
Result<PreparedGeneration> prepare(OpenAiPolicyTaskManager& manager, const PolicyGenerationServices& services,
                                   const Uuid& profile_id) {
  PreparedGeneration out;
  out.data_dir = TRY(services.data_folder());
  out.record = TRY(services.store.load_profile_record(out.data_dir, profile_id));
  if (!out.record.active_revision_id) return fail(AppError::not_found(std::string(kProfileWithoutRevisionText)));
  out.revision_id = *out.record.active_revision_id;
  out.source = TRY(services.store.read_revision_file(out.data_dir, profile_id, out.revision_id,
                                                     storage::RevisionFile::Source));
  // The costs come from their own load and overwrite those in the record. Their revision later
  // goes into the commit's check, so the filter and that check use the same reading.
  out.record.openai_policy.costs = TRY(storage::load_openai_costs(services.fs, out.data_dir, profile_id));
  // Calling an empty std::function throws, so both rules are checked here and their absence
  // becomes an ordinary error.
  if (!services.node_rules.resolve_node_costs || !services.node_rules.is_supported_region_node) {
    return fail(AppError::runtime(std::string(profiles::kFailoverRulesMissingText)));
  }
  out.costs = TRY(services.node_rules.resolve_node_costs(out.record.openai_policy.costs, out.source));
  std::vector<BenchmarkCandidate> candidates = TRY(extract_benchmark_candidates(out.source));
  TRY(refuse_reserved_names(out.source));
  out.funnel = filter_candidates(std::move(candidates), out.costs, services.node_rules.is_supported_region_node);
  const CandidateFunnel& funnel = out.funnel;
  // Recorded before the empty check below, so the funnel counts remain in the snapshot even when
  // no candidate is left; fail_task does not clear the diagnostics.
  TRY(manager.record_candidate_funnel(funnel.extracted, funnel.excluded_region, funnel.excluded_cost, funnel.eligible));
  if (funnel.tested.empty()) {
    return fail(AppError::config(fmt::format(
        "可提取 {} 个节点，地区条件排除 {} 个，成本条件排除 {} 个，剩余 {} 个；AI 代理需要至少 1 个合格节点。请检查节点名称地区和成本设置。",
        funnel.extracted, funnel.excluded_region, funnel.excluded_cost, funnel.eligible)));
  }
  return out;
}

struct PassedNode {
  // Not owned: points into the tested vector of PreparedGeneration, which lives in the frame of
  // generate_openai_policy.
  const BenchmarkCandidate* candidate = nullptr;
  NodeProbeResult first;
};

// Probes each tested candidate once and collects those that pass, in the order their results are
// handled. The handler updates the counts per result, so a poll during the pass sees them grow.
asio::awaitable<Result<std::vector<PassedNode>>> first_check(OpenAiPolicyTaskManager& manager,
                                                             const ProbeContext& context,
                                                             const std::vector<BenchmarkCandidate>& tested) {
  std::map<std::string, const BenchmarkCandidate*, std::less<>> by_name;
  // Keyed by core name because the probe results are looked up by it. emplace keeps the first
  // entry if a name occurs twice.
  for (const BenchmarkCandidate& candidate : tested) by_name.emplace(candidate.core_name, &candidate);
  std::vector<PassedNode> passed;
  std::uint64_t probed = 0;
  const std::uint64_t total = tested.size();
  auto handle = [&](NodeProbeResult result) -> Result<void> {
    // Checked before the result is counted, so a cancel request is noticed at the next result and
    // not only after the whole pass.
    TRY(manager.ensure_not_cancelled());
    ++probed;
    // Braced initializers are evaluated left to right, so result.name is read for the lookup
    // before `first` moves the result away. Swapping the two members would look up a moved-from
    // name.
    if (passed_either(result)) passed.push_back(PassedNode{.candidate = by_name.at(result.name), .first = std::move(result)});
    TRY(manager.record_tested_count(probed));
    return manager.update_progress(
        Phase::Checking, probed, total,
        fmt::format("ChatGPT 和 OpenAI API 连通性检测 {}/{}，已通过 {} 个", probed, total, passed.size()));
  };
  // The handler captures this coroutine's locals by reference; they live in its frame and so stay
  // valid while the pass is awaited.
  auto running = run_policy_pass(context, core_names_of(tested), handle);
  Result<void> ran = co_await std::move(running);
  if (!ran) co_return fail(std::move(ran).error());
  // Written before the empty check, so a failed run still shows 0 reachable nodes.
  CO_TRY(manager.record_reachable_count(passed.size()));
  if (passed.empty()) co_return fail(AppError::runtime("仅 0 个节点通过 OpenAI 连通性检测，至少需要 1 个"));
  co_return passed;
}

// Probes the passed nodes a second time and scores those that hold up, using both samples. The
// returned list is not sorted; the caller ranks it.
asio::awaitable<Result<std::vector<MeasuredNode>>> retest(OpenAiPolicyTaskManager& manager,
                                                          const ProbeContext& context, const ResolvedNodeCosts& costs,
                                                          const std::vector<PassedNode>& passed) {
  std::map<std::string, const PassedNode*, std::less<>> by_name;
  std::vector<std::string> names;
  for (const PassedNode& node : passed) {
    // Stores pointers into `passed`, which is const in the caller, so no reallocation can
    // invalidate them during the pass.
    by_name.emplace(node.candidate->core_name, &node);
    names.push_back(node.candidate->core_name);
  }
  std::vector<MeasuredNode> measured;
  std::uint64_t retested = 0;
  const std::uint64_t total = passed.size();
  auto handle = [&](NodeProbeResult again) -> Result<void> {
    TRY(manager.ensure_not_cancelled());
    ++retested;
    const PassedNode& node = *by_name.at(again.name);
    // A node that drops out still counts as re-tested: with 8 nodes of which 2 fail, progress ends
    // at 8/8 with 6 qualified.
    if (qualifies_after_retest(node.first, again)) {
      // Multipliers are looked up by the trimmed name, unlike the probe results above, which use
      // the core name. Mixing the two would miss nodes whose names carry surrounding white space.
      const auto multiplier = costs.multipliers.find(node.candidate->name);
      // A node absent from the table is passed on as none, just like a listed one whose multiplier
      // is unknown.
      const NodeSampleStats stats = merge_probe_samples(
          node.first, again, multiplier != costs.multipliers.end() ? multiplier->second : std::nullopt);
      const NodeScore score = score_node(stats);
      measured.push_back(MeasuredNode{
          .score =
              OpenAiNodeScore{
                  .name = node.candidate->name,
                  .latency_ms = stats.latency_ms,
                  .jitter_ms = stats.jitter_ms,
                  .bandwidth_mbps = std::nullopt,
                  .score = score.score,
                  .checked_at = now_of(*context.clock),
                  .connection_samples = stats.connection_samples,
                  .connection_successes = stats.connection_successes,
                  .quality_score = score.quality_score,
              },
          .server_key = node.candidate->server_key,
      });
    }
    return manager.update_progress(Phase::Rechecking, retested, total,
                                   fmt::format("连通性复测 {}/{}，合格 {} 个", retested, total, measured.size()));
  };
  auto running = run_policy_pass(context, std::move(names), handle);
  Result<void> ran = co_await std::move(running);
  if (!ran) co_return fail(std::move(ran).error());
  // An empty list is no error here; the caller turns it into one after selection, when it can also
  // report how many passed the first check.
  CO_TRY(manager.record_quality_passed_count(measured.size()));
  co_return measured;
}

struct Generated {
  OpenAiPolicy policy;
  OutletState outlet = OutletState::Saved;
};

// Runs the stages in order and returns at the first error, leaving it to the caller to record the
// end. The locals declared here own what the stages refer to: the prepared profile, the core and
// the passed nodes.
asio::awaitable<Result<Generated>> generate_openai_policy(OpenAiPolicyTaskManager& manager,
                                                          const PolicyGenerationServices& services,
                                                          const PolicyGenerationRequest& request) {
  CO_TRY(manager.update_progress(Phase::Preparing, 0, 0, "正在读取订阅并提取节点"));
  const PreparedGeneration prepared = CO_TRY(prepare(manager, services, request.profile_id));
  const std::vector<BenchmarkCandidate>& tested = prepared.funnel.tested;
  CO_TRY(manager.ensure_not_cancelled());
  CO_TRY(manager.update_progress(
      Phase::Preparing, 0, tested.size(),
      fmt::format("符合条件 {} 个，本轮检测 {} 个；至少 1 个，最多选用 10 个", prepared.funnel.eligible, tested.size())));
  CO_TRY(manager.update_progress(Phase::Preparing, 0, tested.size(),
                                 fmt::format("正在启动独立检测核心，共 {} 个候选节点", tested.size())));

  const BenchmarkCoreServices benchmark{.runtime = services.runtime, .core = services.core, .data_dir = prepared.data_dir};
  // Starting the core is handed to run_blocking. The lambda's references stay valid because this
  // coroutine's frame holds both objects while it waits.
  auto starting = services.runtime.run_blocking(
      [&benchmark, &prepared] { return start_benchmark_core(benchmark, prepared.source, prepared.funnel.tested); });
  std::optional<Result<BenchmarkCore>> started = co_await std::move(starting);
  // Two layers can fail: an empty optional means the job gave no result and carries no error, so a
  // general text stands in; otherwise the start's own error is passed on below.
  if (!started) co_return fail(AppError::runtime(std::string(kTaskFailedText)));
  if (!*started) co_return fail(std::move(*started).error());
  BenchmarkCore core = std::move(**started);
  // Registered before the next suspension, so the manager's destructor can already end this
  // process while the task is waiting for it to become ready.
  manager.track_benchmark(core.process());
  auto waiting = wait_for_benchmark_core(core, services.ready_limit);
  Result<void> ready = co_await std::move(waiting);
  if (!ready) co_return fail(std::move(ready).error());
  CO_TRY(manager.ensure_not_cancelled());

  // The client comes from `core`, so the core has to keep running until both passes are over.
  const ProbeContext context{.client = core.client(), .targets = services.targets, .clock = &services.clock};
  auto checking = first_check(manager, context, tested);
  Result<std::vector<PassedNode>> checked = co_await std::move(checking);
  if (!checked) co_return fail(std::move(checked).error());
  const std::vector<PassedNode> passed = std::move(*checked);
  CO_TRY(manager.update_progress(Phase::Rechecking, 0, passed.size(),
                                 fmt::format("正在复测 {} 个节点的连通性和延迟", passed.size())));
  auto rechecking = retest(manager, context, prepared.costs, passed);
  Result<std::vector<MeasuredNode>> rechecked = co_await std::move(rechecking);
  if (!rechecked) co_return fail(std::move(rechecked).error());
  std::vector<MeasuredNode> measured = std::move(*rechecked);

  // Ranking comes first because the selection fills up in list order and the backup test compares
  // against the first entry.
  rank_measured_nodes(measured);
  std::vector<MeasuredNode> chosen = select_preferred_nodes(measured, kMaxSelectedNodes);
  CO_TRY(manager.record_selected_count(chosen.size()));
  if (chosen.empty()) {
    co_return fail(AppError::runtime(
        fmt::format("初次检测通过 {} 个，复测后剩余 {} 个；至少需要 1 个。原有策略未替换。", passed.size(), 0)));
  }
  // Has to be computed before `chosen` is moved into the policy input below.
  const bool independent = has_independent_backup(measured, chosen);
  // The two counts describe the first check. With 40 tested, 12 passed and 9 left after the
  // re-test, candidate_count is 40 and healthy_count is 12.
  OpenAiPolicy policy = build_generated_policy(GeneratedPolicyInput{
      .current = prepared.record.openai_policy,
      .mode = prepared.costs.mode,
      .auto_maintain = request.auto_maintain,
      .chosen = std::move(chosen),
      .independent_backup = independent,
      .candidate_count = tested.size(),
      .healthy_count = passed.size(),
      .now = now_of(services.clock),
  });
  // All measurements are taken by now, so the benchmark core is stopped before the commit begins.
  core.stop();
  // The last checkpoint in this function. A cancel requested later does not keep a successful
  // commit from being reported as completed.
  CO_TRY(manager.ensure_not_cancelled());
  CO_TRY(manager.update_progress(Phase::Applying, 0, 1, "正在生成配置版本并执行 Mihomo 原生校验"));
  // The check carries the revisions and run identity seen at the start, since the benchmark takes
  // time and the profile, mode, costs or core may have changed meanwhile.
  auto committing = services.commit(PolicyCommitInput{
      .profile_id = request.profile_id,
      .policy = policy,
      .check =
          PolicyGenerationCheck{
              .expected_revision = prepared.revision_id,
              .mode_revision = request.mode_revision,
              .cost_revision = prepared.record.openai_policy.costs.revision,
              .run_identity = request.run_identity,
          },
  });
  const Result<GroupSyncOutcome> committed = co_await std::move(committing);
  if (!committed) co_return fail(committed.error());
  const GroupSyncOutcome outcome = *committed;
  CO_TRY(manager.update_progress(Phase::Applying, 1, 1, "OpenAI 自动灾备配置已经生成"));
  co_return Generated{.policy = std::move(policy), .outlet = outlet_of(outcome)};
}

}  // namespace

OpenAiPolicyTask idle_policy_task() {
  OpenAiPolicyTask task;
  task.message = std::string(kTaskIdleText);
  return task;
}

// The switch has no default, so a compiler can warn about a new outcome that is not listed.
// Unconfirmed falls out of the switch to the cautious answer at the end.
OutletState outlet_of(GroupSyncOutcome outcome) {
  switch (outcome) {
    case GroupSyncOutcome::Selected:
      return OutletState::Confirmed;
    case GroupSyncOutcome::ManualPickKept:
      return OutletState::Manual;
    case GroupSyncOutcome::NotApplicable:
      return OutletState::Saved;
    case GroupSyncOutcome::NoEligibleNode:
      return OutletState::Waiting;
    case GroupSyncOutcome::Unconfirmed:
      break;
  }
  return OutletState::Unverified;
}

OpenAiPolicyTaskManager::OpenAiPolicyTaskManager(const Clock& clock) : clock_(clock), snapshot_(idle_policy_task()) {}

// The pointer is kept after a task ends, so end() may also be called for a core that the
// generation has stopped already.
OpenAiPolicyTaskManager::~OpenAiPolicyTaskManager() {
  const std::lock_guard hold(benchmark_mutex_);
  if (benchmark_) benchmark_->end();
}

void OpenAiPolicyTaskManager::track_benchmark(std::shared_ptr<BenchmarkProcess> process) {
  const std::lock_guard hold(benchmark_mutex_);
  benchmark_ = std::move(process);
}

Result<OpenAiPolicyTask> OpenAiPolicyTaskManager::snapshot() {
  auto guard = snapshot_.lock();
  if (!guard) return fail(lock_damaged());
  return **guard;
}

Result<OpenAiPolicyTask> OpenAiPolicyTaskManager::begin(const Uuid& profile_id) {
  bool expected = false;
  // Of several simultaneous callers exactly one changes false to true; the others fail without
  // touching the snapshot or the flag of the running task.
  if (!slot_claimed_.compare_exchange_strong(expected, true)) {
    return fail(AppError::conflict(std::string(kTaskAlreadyRunningText)));
  }
  // Cleared only after the slot is won. Done earlier, a rejected begin would erase a cancel
  // request meant for the running task.
  cancel_requested_.store(false);
  auto guard = snapshot_.lock();
  if (!guard) {
    // Gives the slot back, since no task will run to release it and each later begin would be
    // refused.
    slot_claimed_.store(false);
    return fail(lock_damaged());
  }
  // Built from scratch, so result, error and diagnostics of the previous task do not carry over.
  OpenAiPolicyTask task;
  task.running = true;
  task.profile_id = profile_id;
  task.phase = Phase::Preparing;
  task.message = std::string(kTaskPreparingText);
  task.started_at = now_of(clock_);
  **guard = task;
  return task;
}

Result<OpenAiPolicyTask> OpenAiPolicyTaskManager::request_cancel() {
  auto guard = snapshot_.lock();
  if (!guard) return fail(lock_damaged());
  // Without a running task the flag stays untouched, and the caller just gets the current
  // snapshot.
  if (slot_claimed_.load()) {
    cancel_requested_.store(true);
    (*guard)->message = std::string(kTaskStoppingText);
  }
  return **guard;
}

Result<void> OpenAiPolicyTaskManager::ensure_not_cancelled() const {
  // The text contains kCancelledMarker, by which fail_task recognizes a cancellation; a change to
  // either wording must keep that match.
  if (cancel_requested_.load()) return fail(AppError::conflict(std::string(kTaskCancelledText)));
  return {};
}

// An absent count keeps its old value, whereas 0 overwrites it. Phase and message are always
// replaced, including a stopping message set by request_cancel.
Result<void> OpenAiPolicyTaskManager::update_progress(PolicyTaskPhase phase, std::optional<std::uint64_t> completed,
                                                      std::optional<std::uint64_t> total, std::string message) {
  auto guard = snapshot_.lock();
  if (!guard) return fail(lock_damaged());
  OpenAiPolicyTask& task = **guard;
  task.phase = phase;
  if (completed) task.completed = *completed;
  if (total) task.total = *total;
  task.message = std::move(message);
  return {};
}

// `change` runs while the snapshot lock is held, so it must be brief and must not call back into
// methods that take that lock.
Result<void> OpenAiPolicyTaskManager::with_diagnostics(const std::function<void(PolicyDiagnostics&)>& change) {
  auto guard = snapshot_.lock();
  if (!guard) return fail(AppError::runtime(std::string(kTaskStateUnavailableText)));
  std::optional<PolicyDiagnostics>& diagnostics = (*guard)->diagnostics;
  if (!diagnostics) diagnostics = PolicyDiagnostics{};
  change(*diagnostics);
  return {};
}

Result<void> OpenAiPolicyTaskManager::record_candidate_funnel(std::uint64_t extracted, std::uint64_t excluded_region,
                                                              std::uint64_t excluded_cost, std::uint64_t eligible) {
  return with_diagnostics([&](PolicyDiagnostics& d) {
    d.extracted = extracted;
    d.excluded_region = excluded_region;
    d.excluded_cost = excluded_cost;
    d.eligible = eligible;
    // Starts at 0 because nothing has been probed yet; the first check then raises it with each
    // result through record_tested_count.
    d.tested = 0;
  });
}

Result<void> OpenAiPolicyTaskManager::record_tested_count(std::uint64_t tested) {
  // The count setters store totals, not increments, so repeating a call with the same number does
  // no harm.
  return with_diagnostics([&](PolicyDiagnostics& d) { d.tested = tested; });
}
Result<void> OpenAiPolicyTaskManager::record_reachable_count(std::uint64_t reachable) {
  return with_diagnostics([&](PolicyDiagnostics& d) { d.reachable = reachable; });
}
Result<void> OpenAiPolicyTaskManager::record_quality_passed_count(std::uint64_t passed) {
  return with_diagnostics([&](PolicyDiagnostics& d) { d.quality_passed = passed; });
}
Result<void> OpenAiPolicyTaskManager::record_selected_count(std::uint64_t selected) {
  return with_diagnostics([&](PolicyDiagnostics& d) { d.selected = selected; });
}

void OpenAiPolicyTaskManager::release() {
  // The flag is cleared before the slot is freed. The other way round, a new task could claim the
  // slot and have its own cancel request wiped by this store.
  cancel_requested_.store(false);
  slot_claimed_.store(false);
}

void OpenAiPolicyTaskManager::complete_task(OpenAiPolicy policy, OutletState outlet) {
  // If the lock is damaged the snapshot stays as it was, but the slot is still released below so
  // that it does not remain claimed.
  if (auto guard = snapshot_.lock()) {
    OpenAiPolicyTask& task = **guard;
    // Read before the policy is moved into the result. Completed and total both take this number,
    // so three chosen nodes show as 3/3.
    const std::size_t selected = policy.selected_nodes.size();
    task.running = false;
    task.phase = Phase::Completed;
    task.completed = selected;
    task.total = selected;
    task.message = completion_message(selected, policy.healthy_count);
    task.finished_at = now_of(clock_);
    task.error = std::nullopt;
    task.result = std::move(policy);
    task.outlet = outlet;
  }
  release();
}

void OpenAiPolicyTaskManager::fail_task(const AppError& error) {
  if (auto guard = snapshot_.lock()) {
    OpenAiPolicyTask& task = **guard;
    // Either sign is enough: once a cancel was requested, even an unrelated error such as a failed
    // probe pass ends the task as cancelled. The flag must be read before release() clears it.
    const bool cancelled = cancel_requested_.load() || error.text.find(kCancelledMarker) != std::string::npos;
    task.running = false;
    task.phase = cancelled ? Phase::Cancelled : Phase::Failed;
    task.message = std::string(cancelled ? kTaskStoppedText : kTaskFailedText);
    // A cancellation leaves no error text. Any other error goes through redaction first, because
    // the snapshot is handed out to readers.
    task.error = cancelled ? std::nullopt : std::optional<std::string>(redact_core_log_text(error.text));
    task.result = std::nullopt;
    task.outlet = std::nullopt;
    task.finished_at = now_of(clock_);
  }
  release();
}

// Services and request are taken by value and live in this coroutine's frame, so the references
// passed on stay valid until the generation ends. The manager is only referenced and must outlive
// the task.
asio::awaitable<void> run_openai_policy_task(OpenAiPolicyTaskManager& manager, PolicyGenerationServices services,
                                             PolicyGenerationRequest request) {
  auto generating = generate_openai_policy(manager, services, request);
  Result<Generated> generated = co_await std::move(generating);
  if (generated) {
    manager.complete_task(std::move(generated->policy), generated->outlet);
  } else {
    manager.fail_task(generated.error());
  }
}

}  // namespace brimvale::ai
