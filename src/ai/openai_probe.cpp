/*
 * Turns the delay tests of the running core into report states for two targets, and runs such
 * checks over lists of nodes. probe_openai_target makes the single check, the node-level
 * coroutines combine up to two of them, and the list functions hand one job per node to
 * run_bounded_each. That function starts jobs up to a limit, receives their results through the
 * channel of a shared JobSet, and has AbandonOnExit cancel what is left. Coroutines awaited in
 * place borrow the ProbeContext, while spawned jobs own a copy because they can outlast their
 * list.
 */
#include "ai/openai_probe.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "util/task_runtime.h"

namespace brimvale::ai {
namespace {

using namespace asio::experimental::awaitable_operators;
using Kind = core::ProbeDelayOutcome::Kind;

// A null clock means the system clock. Times before 1970 give 0, because a negative count such as
// -5 would wrap to a huge number in the unsigned type.
std::uint64_t unix_seconds(const Clock* clock) {
  const auto now = clock != nullptr ? clock->now() : std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

const std::string& target_url(const ProbeTargets& targets, Target target) {
  return target == Target::Chatgpt ? targets.chatgpt_url : targets.openai_api_url;
}

// The core's own verdict on the last test of `url` through the node: `extra[url].alive`.
asio::awaitable<std::optional<bool>> read_url_alive(const ProbeContext& context, std::string node,
                                                    const std::string& url, ProbeStrength strength) {
  // Each way the record can be unusable gives an empty answer, which the caller keeps apart from
  // false: a failed request, another shape, or `alive` not being a boolean.
  auto reading = core::get_proxy_group(context.client, std::move(node), strength.request_limit);
  auto entry = co_await std::move(reading);
  if (!entry || !entry->is_object()) co_return std::nullopt;
  const auto extra = entry->find("extra");
  if (extra == entry->end() || !extra->is_object()) co_return std::nullopt;
  const auto record = extra->find(url);
  if (record == extra->end() || !record->is_object()) co_return std::nullopt;
  const auto alive = record->find("alive");
  if (alive == record->end() || !alive->is_boolean()) co_return std::nullopt;
  co_return alive->get<bool>();
}

ProbeReport report(const ProbeContext& context, ProbeState state, std::optional<std::uint64_t> latency = std::nullopt) {
  return ProbeReport{.state = state, .checked_at = unix_seconds(context.clock), .latency_ms = latency};
}

// The channel the jobs of one list deliver into, with the signals that abandon them. Shared with each
// job, so a job that finishes after its list was dropped still has somewhere to deliver.
struct JobSet {
  using Channel = asio::experimental::channel<void(std::error_code, NodeProbeResult)>;
  // The capacity is the number of names and each job sends at most one result, so a send finds
  // room even when nobody is receiving any more.
  JobSet(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
  Channel channel;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

// Abandons the jobs still in flight when the list ends, by any way out.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(std::shared_ptr<JobSet> jobs) : jobs_(std::move(jobs)) {}
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  // The posted handler owns its own reference to the JobSet, so the signals are still there when
  // it runs after the list's frame is gone.
  ~AbandonOnExit() {
    // Signals are emitted on the list's own executor, where the jobs run.
    asio::post(jobs_->channel.get_executor(), [jobs = jobs_] {
      // Coroutines started by co_spawn react to terminal cancellation alone unless they ask for
      // more, so a weaker type would leave the jobs running.
      for (const auto& signal : jobs->signals) signal->emit(asio::cancellation_type::terminal);
    });
  }

 private:
  std::shared_ptr<JobSet> jobs_;
};

using NodeJob = std::function<asio::awaitable<NodeProbeResult>(std::string name)>;

asio::awaitable<void> deliver(std::shared_ptr<JobSet> jobs, asio::awaitable<NodeProbeResult> job) {
  NodeProbeResult result = co_await std::move(job);
  jobs->channel.try_send(std::error_code{}, std::move(result));
}

// Runs `job` over the names with at most `limit` in flight, starting them in list order, and hands
// each result to `handle` in finishing order; with a cut, what has not finished by then is abandoned,
// and so is everything in flight once `handle` fails (its failure is the answer).
asio::awaitable<Result<void>> run_bounded_each(std::vector<std::string> names, std::size_t limit,
                                               std::optional<std::chrono::steady_clock::duration> cut, NodeJob job,
                                               std::function<Result<void>(NodeProbeResult)> handle) {
  if (names.empty()) co_return Result<void>{};
  auto executor = co_await asio::this_coro::executor;
  auto jobs = std::make_shared<JobSet>(executor, names.size());
  AbandonOnExit abandon(jobs);
  // The index of the first name not yet started. With five names and a limit of three, the first
  // loop starts 0, 1 and 2, the first two results start 3 and 4, and the last three start nothing.
  std::size_t next = 0;
  const auto start_next = [&] {
    auto signal = std::make_shared<asio::cancellation_signal>();
    jobs->signals.push_back(signal);
    asio::co_spawn(executor, deliver(jobs, job(names[next++])),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
  };
  while (next < names.size() && next < limit) start_next();

  asio::steady_timer deadline(executor);
  // Set once, before the first receive, so the cut spans the entire list and not each result: with
  // 6500 ms, a result after 2000 ms leaves 4500 ms for all the others.
  if (cut) deadline.expires_after(*cut);
  for (std::size_t received = 0; received < names.size(); ++received) {
    std::optional<NodeProbeResult> result;
    if (cut) {
      auto receiving = jobs->channel.async_receive(asio::use_awaitable);
      auto waiting = deadline.async_wait(asio::use_awaitable);
      // The first to finish wins and the other is cancelled, so a fresh pair is made in each
      // round. Index 0 is a result, index 1 the deadline.
      auto outcome = co_await (std::move(receiving) || std::move(waiting));
      // Running out of time is not a failure: the results handled so far stand and the answer is
      // success.
      if (outcome.index() == 1) break;
      result = std::move(std::get<0>(outcome));
    } else {
      auto receiving = jobs->channel.async_receive(asio::use_awaitable);
      result = co_await std::move(receiving);
    }
    // Handled before the next start, so a failure returns from here without sending one more job
    // to the core.
    CO_TRY(handle(std::move(*result)));
    // A place becomes free when its result is received, so starting one job per receive keeps the
    // number in flight within the limit.
    if (next < names.size()) start_next();
  }
  co_return Result<void>{};
}

asio::awaitable<std::vector<NodeProbeResult>> run_bounded(std::vector<std::string> names, std::size_t limit,
                                                          std::optional<std::chrono::steady_clock::duration> cut,
                                                          NodeJob job) {
  std::vector<NodeProbeResult> results;
  const auto keep = [&results](NodeProbeResult result) -> Result<void> {
    results.push_back(std::move(result));
    return {};
  };
  auto running = run_bounded_each(std::move(names), limit, cut, std::move(job), keep);
  (void)co_await std::move(running);
  co_return results;
}

// Both targets at once at full strength.
asio::awaitable<NodeProbeResult> policy_check_node(ProbeContext context, std::string node) {
  // `node` is copied into both checks because it is needed again for the result. With eight nodes
  // in flight, two checks each make up to sixteen requests at once.
  auto chatgpt = probe_openai_target(context, node, Target::Chatgpt, kFullProbe);
  auto api = probe_openai_target(context, node, Target::OpenaiApi, kFullProbe);
  auto [first, second] = co_await (std::move(chatgpt) && std::move(api));
  co_return NodeProbeResult{.name = std::move(node), .chatgpt = first, .openai_api = second};
}

// The second target waits for the first, so each node has one request in flight at a time: two for
// the entire full pass at kFullPassInFlight.
asio::awaitable<NodeProbeResult> full_check_node(ProbeContext context, std::string node) {
  auto chatgpt = probe_openai_target(context, node, Target::Chatgpt, kFullProbe);
  ProbeReport first = co_await std::move(chatgpt);
  auto api = probe_openai_target(context, node, Target::OpenaiApi, kFullProbe);
  ProbeReport second = co_await std::move(api);
  co_return NodeProbeResult{.name = std::move(node), .chatgpt = first, .openai_api = second};
}

// quick_check_node borrows its context, which a detached job may outlive; this wrapper holds a
// copy in its own frame for as long as the check runs.
asio::awaitable<NodeProbeResult> quick_check_owned(ProbeContext context, std::string node, bool deep) {
  auto checking = quick_check_node(context, std::move(node), deep);
  co_return co_await std::move(checking);
}

asio::awaitable<std::optional<NodeProbeResult>> maybe_check_selected(const ProbeContext& context,
                                                                     std::optional<std::string> selected, bool deep) {
  if (!selected) co_return std::nullopt;
  auto checking = quick_check_node(context, std::move(*selected), deep);
  co_return co_await std::move(checking);
}

asio::awaitable<std::vector<NodeProbeResult>> maybe_check_list(const ProbeContext& context,
                                                               std::vector<std::string> names, bool run, bool deep) {
  if (!run) co_return std::vector<NodeProbeResult>{};
  auto checking = quick_check_nodes(context, std::move(names), deep);
  co_return co_await std::move(checking);
}

}  // namespace

// The model list refuses a request without a key with 401, so that status shows that the API
// itself answered.
std::string_view expected_status(Target target) { return target == Target::Chatgpt ? "200" : "401"; }

asio::awaitable<ProbeReport> probe_openai_target(const ProbeContext& context, std::string node, Target target,
                                                 ProbeStrength strength) {
  const std::string& url = target_url(context.targets, target);
  auto testing = core::probe_node_delay(context.client, node, url, strength.delay_limit_ms,
                                        std::string(expected_status(target)), strength.request_limit);
  const core::ProbeDelayOutcome first = co_await std::move(testing);
  if (first.kind == Kind::Delay) {
    // A target answering outside `expected` still gets a delay; only the per-URL record then says not
    // alive. Where that record is missing or unreadable the delay answer stands: passed.
    auto reading = read_url_alive(context, node, url, strength);
    const std::optional<bool> alive = co_await std::move(reading);
    const bool unverified = alive.has_value() && !*alive;
    co_return report(context, unverified ? ProbeState::HttpUnverified : ProbeState::Passed, first.delay_ms);
  }
  if (first.kind != Kind::CoreRejected) co_return report(context, ProbeState::Unknown);
  auto retrying = core::probe_node_delay(context.client, node, url, strength.delay_limit_ms, std::nullopt,
                                         strength.request_limit);
  const core::ProbeDelayOutcome second = co_await std::move(retrying);
  switch (second.kind) {
    case Kind::Delay:
      co_return report(context, ProbeState::HttpUnverified, second.delay_ms);
    case Kind::CoreRejected:
      co_return report(context, ProbeState::Failed);
    case Kind::Failed:
      break;
  }
  co_return report(context, ProbeState::Unknown);
}

asio::awaitable<NodeProbeResult> quick_check_node(const ProbeContext& context, std::string node, bool deep) {
  NodeProbeResult result{.name = node, .chatgpt = {}, .openai_api = {}};
  if (!deep) {
    auto checking = probe_openai_target(context, std::move(node), Target::Chatgpt, kQuickProbe);
    result.chatgpt = co_await std::move(checking);
    co_return result;
  }
  auto chatgpt = probe_openai_target(context, node, Target::Chatgpt, kQuickProbe);
  auto api = probe_openai_target(context, node, Target::OpenaiApi, kQuickProbe);
  auto [first, second] = co_await (std::move(chatgpt) && std::move(api));
  result.chatgpt = first;
  result.openai_api = second;
  co_return result;
}

asio::awaitable<std::vector<NodeProbeResult>> quick_check_nodes(const ProbeContext& context,
                                                                std::vector<std::string> names, bool deep) {
  // Read before the move below empties `names`. A deep list has at most 3 nodes x 2 targets = 6
  // checks in flight; a plain one starts a check for each name at once.
  const std::size_t limit = deep ? kDeepListInFlight : names.size();
  // The lambda is no coroutine: it passes its captured context by value into quick_check_owned, so
  // a running job does not depend on the lambda still existing.
  NodeJob job = [context, deep](std::string name) { return quick_check_owned(context, std::move(name), deep); };
  auto running = run_bounded(std::move(names), limit, context.list_cut, std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<std::vector<NodeProbeResult>> probe_stability_candidates(const ProbeContext& context,
                                                                         std::vector<std::string> names) {
  NodeJob job = [context](std::string name) { return full_check_node(context, std::move(name)); };
  auto running = run_bounded(std::move(names), kFullPassInFlight, std::nullopt, std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> run_policy_pass(const ProbeContext& context, std::vector<std::string> names,
                                              std::function<Result<void>(NodeProbeResult result)> handle) {
  NodeJob job = [context](std::string name) { return policy_check_node(context, std::move(name)); };
  // `handle` runs between two receives on this coroutine, so its calls never overlap, but a slow
  // one delays the next start.
  auto running = run_bounded_each(std::move(names), kPolicyPassInFlight, std::nullopt, std::move(job), std::move(handle));
  co_return co_await std::move(running);
}

asio::awaitable<FirstQuickStep> first_quick_step(const ProbeContext& context, std::optional<std::string> selected,
                                                 bool deep, std::vector<std::string> backups) {
  auto checking_selected = maybe_check_selected(context, std::move(selected), deep);
  // The arguments are run = deep and deep = true: a plain step skips the backups, a deep one asks
  // both targets of each.
  auto checking_backups = maybe_check_list(context, std::move(backups), deep, true);
  auto [result, list] = co_await (std::move(checking_selected) && std::move(checking_backups));
  co_return FirstQuickStep{.selected = std::move(result), .backups = std::move(list)};
}

asio::awaitable<SecondQuickStep> second_quick_step(const ProbeContext& context, std::string selected,
                                                   std::vector<std::string> backups,
                                                   const std::vector<NodeProbeResult>& first_backups) {
  const bool backup_passed = std::ranges::any_of(
      first_backups, [](const NodeProbeResult& result) { return result.chatgpt.state == ProbeState::Passed; });
  // The views point into first_backups, not into `backups`, so moving names out of `backups` does
  // not disturb them.
  std::set<std::string_view> checked;
  for (const NodeProbeResult& result : first_backups) checked.insert(result.name);
  std::vector<std::string> unchecked;
  for (std::string& name : backups) {
    // With backups A, B and C and first results for A and C, B alone is asked now: it was cut off
    // or never started before. With no first results, all are asked.
    if (!checked.contains(name)) unchecked.push_back(std::move(name));
  }
  auto checking_selected = probe_openai_target(context, std::move(selected), Target::Chatgpt, kQuickProbe);
  auto checking_backups = maybe_check_list(context, std::move(unchecked), !backup_passed, false);
  auto [report_again, list] = co_await (std::move(checking_selected) && std::move(checking_backups));
  co_return SecondQuickStep{.selected_chatgpt = report_again, .backups = std::move(list)};
}

}  // namespace brimvale::ai
