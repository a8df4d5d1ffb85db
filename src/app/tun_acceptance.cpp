/*
 * Accepts a TUN start by racing a chain of checks against a watch on the core's log; whichever
 * ends first decides. The chain waits for the core's live configuration, repeats the adapter,
 * route and DNS checks until one attempt passes them together, probes the internet and checks the
 * routes again. One AcceptanceRun carries the deadline, the feedback operation and the core's
 * identity through the local steps. Its identity must be taken before anything asks whether the
 * run is cancelled. Blocking checks run on the runtime's pool while the coroutine keeps watching
 * for cancellation and the deadline.
 */
#include "app/tun_acceptance.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "app/application.h"
#include "core/connection_feedback.h"
#include "core/mihomo_api.h"
#include "proxy/network_safety.h"
#include "records/command_error.h"
#include "records/events.h"
#include "records/network.h"
#include "storage/app_log.h"
#include "tun/dns_probe.h"
#include "tun/tun_readiness.h"
#include "util/ascii_case.h"
#include "util/task_runtime.h"

namespace brimvale::app {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::size_t kScannedCoreLines = 100;

AppError tun_error(TunStage stage, std::string_view text, bool retryable) {
  return AppError::tun_startup(stage, std::string(text), retryable);
}

AppError cancelled_error() { return tun_error(TunStage::Cancelled, kTunCancelledText, false); }

std::optional<FeedbackPhase> phase_of(TunStage stage) {
  switch (stage) {
    case TunStage::Interface: return FeedbackPhase::TunInterface;
    case TunStage::Route: return FeedbackPhase::TunRoute;
    case TunStage::Dns: return FeedbackPhase::TunDns;
    case TunStage::Internet: return FeedbackPhase::TunInternet;
    // Cancellation has no phase of its own, so a caller has nothing to publish for it.
    case TunStage::Cancelled: return std::nullopt;
  }
  return std::nullopt;
}

// Whether an error of this kind is worth another attempt (or, after the outside probes, is marked
// retryable).
bool retryable_kind(const AppError& error) {
  // The first two kinds carry their own flag. The next four count as passing troubles, and a kind
  // not listed, such as InvalidInput, ends the retries.
  switch (error.kind) {
    case AppError::Kind::TunStartup:
    case AppError::Kind::NetworkPreflight: return error.retryable;
    case AppError::Kind::Subscription:
    case AppError::Kind::Update:
    case AppError::Kind::Runtime:
    case AppError::Kind::Platform: return true;
    default: return false;
  }
}

// One run of the local checks: what it reads, its deadline and its place in the feedback.
class AcceptanceRun {
 public:
  AcceptanceRun(Application& app, std::uint64_t operation, SteadyClock::time_point deadline)
      : app_(app), timing_(app.start_timing().tun_acceptance), operation_(operation), deadline_(deadline) {}

  void publish(FeedbackPhase phase) { core::set_feedback_phase(app_.connection_feedback(), operation_, phase); }
  // Fixes the core instance this run belongs to. From here on a stop or restart that changes the
  // identity counts as a cancellation.
  void take_identity() { identity_ = core::core_run_identity(app_.core_runtime()); }

  [[nodiscard]] bool cancelled() const {
    // Before take_identity the stored optional is empty and differs from a real identity, so this
    // would answer true.
    return app_.session_resume().exiting() || core::core_run_identity(app_.core_runtime()) != identity_;
  }
  [[nodiscard]] bool past_deadline() const { return SteadyClock::now() >= deadline_; }
  // The next wait: one tick, or less when the deadline is nearer. With a 200 ms tick and 50 ms
  // left it is 50 ms. The clamp to zero covers a deadline that passes between the caller's test
  // and this reading of the clock.
  [[nodiscard]] SteadyClock::duration slice() const {
    return std::max(SteadyClock::duration::zero(), std::min(timing_.tick, deadline_ - SteadyClock::now()));
  }

  // Ends with the error that stops waiting for a step: the run cancelled or the total time gone.
  asio::awaitable<AppError> watch_step(TunStage stage) {
    for (;;) {
      // Cancellation is tested before the deadline, so a run that meets both ends as cancelled.
      if (cancelled()) co_return cancelled_error();
      if (past_deadline()) co_return tun_error(stage, kTunStepDeadlineText, true);
      (void)co_await sleep_for(slice());
    }
  }

  // A blocking check on the pool, awaited until it finishes, the run is cancelled or time runs out.
  // The wait's own error, or the check's outcome (empty when it could not be joined).
  template <typename T, typename F>
  asio::awaitable<std::expected<std::optional<Result<T>>, AppError>> await_step(F body, TunStage stage) {
    auto checking = app_.runtime().run_blocking(std::move(body));
    auto watching = watch_step(stage);
    // The first side to finish wins and the other is cancelled. Index 0 is the check's outcome,
    // index 1 the watcher's error.
    auto outcome = co_await (std::move(checking) || std::move(watching));
    if (outcome.index() == 1) co_return std::unexpected(std::move(std::get<1>(outcome)));
    co_return std::move(std::get<0>(outcome));
  }

  // TryLimit means that the limit handed in has passed, be it a whole try's or the run's deadline;
  // dns_try tells the two apart.
  enum class DnsEnd : std::uint8_t { Cancelled, TryLimit };
  asio::awaitable<DnsEnd> watch_dns(SteadyClock::time_point limit) {
    for (;;) {
      if (cancelled()) co_return DnsEnd::Cancelled;
      const auto now = SteadyClock::now();
      if (now >= limit) co_return DnsEnd::TryLimit;
      (void)co_await sleep_for(std::min(timing_.tick, limit - now));
    }
  }

  // The pause between attempts, cut short by a cancellation or the deadline.
  asio::awaitable<void> pause() {
    const auto end = SteadyClock::now() + timing_.pause;
    // Sleeps tick by tick so that a stop or restart is noticed without waiting out the whole
    // pause. It returns no verdict: the loop in run_local_checks tests cancellation and the
    // deadline again itself.
    while (!cancelled() && !past_deadline()) {
      const auto now = SteadyClock::now();
      if (now >= end) break;
      const SteadyClock::duration wait = std::min(std::min(timing_.tick, end - now), deadline_ - now);
      (void)co_await sleep_for(wait);
    }
  }

  [[nodiscard]] Application& app() { return app_; }
  [[nodiscard]] const TunAcceptanceTiming& timing() const { return timing_; }
  [[nodiscard]] SteadyClock::time_point deadline() const { return deadline_; }
  [[nodiscard]] std::uint64_t operation() const { return operation_; }

 private:
  Application& app_;
  // A reference, so the application's start timing must outlive the run.
  const TunAcceptanceTiming& timing_;
  std::uint64_t operation_;
  SteadyClock::time_point deadline_;
  std::optional<core::CoreRunIdentity> identity_;
};

// The core's live configuration until it enables TUN: the IPv6 flag of the application's device.
asio::awaitable<Result<bool>> wait_for_tun_config(AcceptanceRun& run, const core::ControllerClient& client) {
  // A failed request, an answer that is not an object and a TUN section not yet enabled all mean
  // "not yet" and are polled again. Only the deadline or a wrong device ends the wait with an
  // error.
  for (;;) {
    if (run.past_deadline()) co_return fail(tun_error(TunStage::Interface, kTunConfigTimeoutText, true));
    // Each request may use all the time left but no more, so a controller that hangs cannot hold
    // the run past its deadline.
    auto reading = with_timeout(core::controller_get_json(client, "configs"), run.deadline() - SteadyClock::now());
    auto read = co_await std::move(reading);
    // Three layers are tested in order: the request beat the timeout, it succeeded, and its JSON
    // is an object.
    if (read && *read && read->value().is_object()) {
      const core::CoreJson& configs = read->value();
      const auto tun = configs.find("tun");
      if (tun != configs.end() && tun->is_object()) {
        const auto enable = tun->find("enable");
        if (enable != tun->end() && enable->is_boolean() && enable->get<bool>()) {
          const auto device = tun->find("device");
          // Once TUN is on, a missing, non-string or different device name ends the wait at once,
          // and the error is not retryable.
          if (device == tun->end() || !device->is_string() || device->get_ref<const std::string&>() != tun::kTunAlias) {
            co_return fail(tun_error(TunStage::Interface, kTunOtherDeviceText, false));
          }
          const auto inet6 = tun->find("inet6-address");
          // True only for a non-empty array. The answer is passed on to the route checks and also
          // chooses the log line for a passed acceptance.
          co_return inet6 != tun->end() && inet6->is_array() && !inet6->empty();
        }
      }
    }
    const auto now = SteadyClock::now();
    // Goes back without sleeping so that the test at the top of the loop gives the timeout error.
    if (now >= run.deadline()) continue;
    (void)co_await sleep_for(std::min(run.timing().config_poll, run.deadline() - now));
  }
}

enum class Attempt : std::uint8_t { Passed, Retry };

// A check without a value as a step's outcome.
Result<std::monostate> as_step(Result<void> checked) {
  if (!checked) return fail(std::move(checked).error());
  return std::monostate{};
}

// One DNS try through the adapter: passed, a failure to retry (kept in `last`), or the run's end.
asio::awaitable<Result<Attempt>> dns_try(AcceptanceRun& run, std::uint32_t index, AppError& last) {
  const auto full_try = SteadyClock::now() + run.timing().dns_try;
  // With a 5 s try and 2 s left of the run, the limit lies 2 s ahead and the try counts as cut
  // short below.
  const auto limit = std::min(full_try, run.deadline());
  const auto executor = co_await asio::this_coro::executor;
  // Opened anew for each try with the index just read, since an adapter that was recreated may
  // have another one.
  auto socket = tun::tun_dns_probe_socket(executor, index);
  // A socket that cannot be opened ends the whole run; it is not stored in `last` for another
  // attempt.
  if (!socket) co_return fail(std::move(socket).error());
  auto probing = tun::tun_dns_probe(*socket, run.app().start_timing().tun_dns_target);
  auto watching = run.watch_dns(limit);
  auto outcome = co_await (std::move(probing) || std::move(watching));
  if (outcome.index() == 1) {
    if (std::get<1>(outcome) == AcceptanceRun::DnsEnd::Cancelled) co_return fail(cancelled_error());
    // A try the run's end cut short says nothing of the resolver: what an earlier, whole try heard
    // (a refusal, say) stays the reason.
    const bool cut_short = limit < full_try;
    // Only a DNS reason is kept this way. If `last` still holds a route failure, even a try cut
    // short replaces it with the DNS timeout.
    const bool dns_reason = last.kind == AppError::Kind::TunStartup && last.tun_stage == TunStage::Dns;
    if (!cut_short || !dns_reason) last = tun_error(TunStage::Dns, kTunDnsTimeoutText, true);
    co_return Attempt::Retry;
  }
  Result<void>& probed = std::get<0>(outcome);
  if (!probed) {
    // The probe's error keeps its own kind and flag. Retry is therefore only a request:
    // run_local_checks still ends the run when the error is not retryable.
    last = std::move(probed).error();
    co_return Attempt::Retry;
  }
  co_return Attempt::Passed;
}

// The local checks, attempt after attempt, until they pass or the run ends.
asio::awaitable<Result<void>> run_local_checks(AcceptanceRun& run, bool ipv6) {
  const platform::TunNetwork& net = run.app().tun_network();
  // The answer if time runs out before any attempt has left a more exact reason.
  AppError last = tun_error(TunStage::Interface, kTunWaitingText, true);
  // The stage the feedback shows now. Phases are published only when it changes, so repeated
  // attempts at the same stage publish nothing new.
  TunStage reported = TunStage::Interface;
  for (;;) {
    if (run.cancelled()) co_return fail(cancelled_error());
    // Between attempts the deadline answers with the last failure, which names what was wrong. A
    // deadline met inside await_step gives only its general time-out text.
    if (run.past_deadline()) co_return fail(last);

    bool retry = false;
    // The body runs once per attempt. A break leaves for the retry handling below with the reason
    // in `last`, while a co_return ends the whole run.
    do {
      auto read_adapter = [&net] { return tun::read_tun_adapter(net, tun::kTunAlias); };
      auto reading = run.await_step<tun::TunAdapter>(std::move(read_adapter), TunStage::Interface);
      auto read = co_await std::move(reading);
      if (!read) co_return fail(std::move(read).error());
      // A check that could not be joined ends the run here, although its error is marked retryable
      // for the caller.
      if (!*read) co_return fail(tun_error(TunStage::Interface, kTunAdapterUnjoinableText, true));
      if (!**read) {
        last = std::move(**read).error();
        retry = true;
        break;
      }
      // The wait's error, a check that could not be joined and the check's own error are all ruled
      // out by now, hence the three dereferences.
      const tun::TunAdapter adapter = ***read;

      // Published only when coming from the interface stage. After a DNS failure the feedback
      // stays at DNS while the adapter and routes are read again.
      if (reported == TunStage::Interface) {
        reported = TunStage::Route;
        run.publish(FeedbackPhase::TunRoute);
      }
      // The lambda owns a copy of the adapter because it runs on a pool thread; `net` stays a
      // reference to the application's object.
      auto check_routes = [&net, adapter, ipv6] { return as_step(tun::check_tun_routes(net, adapter, ipv6)); };
      auto routing = run.await_step<std::monostate>(std::move(check_routes), TunStage::Route);
      auto routed = co_await std::move(routing);
      if (!routed) co_return fail(std::move(routed).error());
      if (!*routed) co_return fail(tun_error(TunStage::Route, kTunRoutesUnjoinableText, true));
      if (!**routed) {
        last = std::move(**routed).error();
        retry = true;
        break;
      }

      if (reported != TunStage::Dns) {
        reported = TunStage::Dns;
        run.publish(FeedbackPhase::TunDns);
      }
      auto trying = dns_try(run, adapter.index, last);
      auto tried = co_await std::move(trying);
      if (!tried) co_return fail(std::move(tried).error());
      if (*tried == Attempt::Retry) {
        retry = true;
        break;
      }

      // The adapter or its routes may have changed during the DNS try, so they are checked again
      // against the adapter read at the start of this attempt. A failure here costs a new attempt
      // from the beginning.
      auto recheck = [&net, adapter, ipv6] { return as_step(tun::recheck_tun_adapter(net, tun::kTunAlias, adapter, ipv6)); };
      auto rechecking = run.await_step<std::monostate>(std::move(recheck), TunStage::Route);
      auto rechecked = co_await std::move(rechecking);
      if (!rechecked) co_return fail(std::move(rechecked).error());
      if (!*rechecked) co_return fail(tun_error(TunStage::Route, kTunRecheckUnjoinableText, true));
      if (!**rechecked) {
        last = std::move(**rechecked).error();
        retry = true;
        break;
      }
      // The core may have been replaced while the recheck was finishing, and a pass must belong to
      // the instance whose identity was taken.
      if (run.cancelled()) co_return fail(cancelled_error());
    } while (false);
    if (!retry) co_return Result<void>{};

    // Whether the failure is worth another attempt.
    if (!retryable_kind(last)) co_return fail(last);
    // The failure decides the stage shown, backwards as well. A route lost in the recheck after
    // DNS moves the feedback from DNS to the route stage, and the next attempt publishes DNS again
    // when it gets that far.
    if (last.kind == AppError::Kind::TunStartup && last.tun_stage != reported) {
      if (const auto phase = phase_of(last.tun_stage)) {
        reported = last.tun_stage;
        run.publish(*phase);
      }
    }
    auto pausing = run.pause();
    co_await std::move(pausing);
  }
}

// The routes once more after the outside probes, within their own limit.
asio::awaitable<Result<void>> final_recheck(AcceptanceRun& run, bool ipv6) {
  const platform::TunNetwork& net = run.app().tun_network();
  auto body = [&net, ipv6] { return tun::check_tun_adapter_and_routes(net, ipv6); };
  // Has its own limit because the outside probes run after the local checks and are not bound by
  // the run's deadline, which may have passed by now.
  auto checking = with_timeout(run.app().runtime().run_blocking(std::move(body)), run.timing().final_recheck);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(tun_error(TunStage::Route, kTunFinalRecheckTimeoutText, true));
  if (!*checked) co_return fail(tun_error(TunStage::Route, kTunFinalRecheckUnjoinableText, true));
  // The timeout and the join are settled above, so what remains is the check's own result, passed
  // on as it is.
  co_return std::move(**checked);
}

// The core's recent output, looked at again every tick until the run ends: the core applies its
// configuration, its TUN device included, only after its controller answers, so its TUN, permission
// or route error usually arrives while the checks already run. Such a line ends the run with its text.
asio::awaitable<AppError> watch_core_log(Application& app, std::optional<Timestamp> started, SteadyClock::duration tick) {
  for (;;) {
    const std::vector<core::CoreLogEntry> lines = core::recent_core_logs(app.core_runtime(), kScannedCoreLines);
    if (const auto line = find_tun_core_log_error(lines, started)) co_return AppError::runtime(line->message);
    const bool slept = co_await sleep_for(tick);
    // When the checks win the race, tun_local_acceptance does not look at this error.
    if (!slept) co_return cancelled_error();
  }
}

// From the core's TUN configuration to the routes checked after the outside probes: the probes'
// report once everything holds.
asio::awaitable<Result<NetworkSafetyReport>> confirm_tun(Application& app, const AppSettings& settings,
                                                         std::uint64_t operation) {
  core::ConnectionFeedback& feedback = app.connection_feedback();
  core::set_feedback_phase(feedback, operation, FeedbackPhase::TunInterface);
  // The total time starts here and covers the configuration wait and the local checks, but not the
  // internet probes or the final recheck.
  AcceptanceRun run(app, operation, SteadyClock::now() + app.start_timing().tun_acceptance.total);

  auto client = core::new_controller_client(app.runtime(), settings.controller_port, settings.controller_secret,
                                            core::kControllerRequestTimeout, false);
  if (!client) co_return fail(std::move(client).error());
  auto configuring = wait_for_tun_config(run, *client);
  auto configured = co_await std::move(configuring);
  if (!configured) co_return fail(std::move(configured).error());
  const bool ipv6 = *configured;

  // Taken before the local checks, which compare the running core with it at each step.
  run.take_identity();
  run.publish(FeedbackPhase::TunInterface);
  auto checking = run_local_checks(run, ipv6);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(std::move(checked).error());

  storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::Runtime,
                          ipv6 ? kTunAcceptedLine : kTunAcceptedWithoutIpv6Line);
  run.publish(FeedbackPhase::TunInternet);

  auto each_round = [&feedback, operation](unsigned attempt) {
    // Attempt 1 is shown as an ordinary probe, attempt 2 and later as retrying.
    core::set_feedback_retrying(feedback, operation, attempt >= 2);
  };
  auto probing = proxy::probe_tun_internet(app.runtime(), app.network_safety_options(), std::move(each_round));
  auto probed = co_await std::move(probing);
  if (!probed) {
    const AppError& error = probed.error();
    // Wraps the probes' error as a TUN failure at the internet stage and keeps its display text. A
    // Runtime error, for example, becomes retryable here, while a NetworkPreflight error keeps its
    // own flag.
    co_return fail(AppError::tun_startup(TunStage::Internet, error_display_text(error), retryable_kind(error)));
  }

  auto rechecking = final_recheck(run, ipv6);
  auto rechecked = co_await std::move(rechecking);
  if (!rechecked) co_return fail(std::move(rechecked).error());
  // The report is handed over only now, so a route lost during the probes discards it.
  co_return std::move(*probed);
}

// A line stamped exactly at the start time still counts as belonging to this run.
bool earlier(const Timestamp& line, const Timestamp& started) { return line < started; }

}  // namespace

std::optional<core::CoreLogEntry> find_tun_core_log_error(std::span<const core::CoreLogEntry> lines,
                                                          std::optional<Timestamp> started) {
  // Without a start time, lines of an earlier run could not be told from those of this one.
  if (!started) return std::nullopt;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (earlier(line->timestamp, *started) || line->level != "error") continue;
    // Only the copy is lowered for the search, so "Permission denied" matches while the returned
    // line keeps its text.
    const std::string lowered = lower_ascii(line->message);
    if (lowered.find("tun") != std::string::npos || lowered.find("permission") != std::string::npos ||
        lowered.find("route") != std::string::npos) {
      return *line;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> tun_local_acceptance(Application& app, AppSettings settings) {
  core::ConnectionFeedback& feedback = app.connection_feedback();
  // Read once, so that the phases, retry marks and checks recorded below all name the same
  // operation.
  const std::uint64_t operation = core::connection_feedback_snapshot(feedback).operation;

  const RuntimeStatus status = core::build_runtime_status(app.core_runtime(), app.core_services());
  if (status.phase != CoreRunState::Running) co_return fail(AppError::runtime(status.message));
  const std::optional<Timestamp> started = status.started_at;

  const std::vector<core::CoreLogEntry> lines = core::recent_core_logs(app.core_runtime(), kScannedCoreLines);
  // Looked at before the race, so an error that is already logged ends the acceptance before any
  // check starts or any phase is published.
  if (const auto line = find_tun_core_log_error(lines, started)) co_return fail(AppError::runtime(line->message));

  // confirm_tun takes the settings by reference. They are a by-value parameter of this coroutine,
  // so they live in its frame until the race is over.
  auto confirming = confirm_tun(app, settings, operation);
  auto watching = watch_core_log(app, started, app.start_timing().tun_acceptance.tick);
  auto outcome = co_await (std::move(confirming) || std::move(watching));
  if (outcome.index() == 1) co_return fail(std::move(std::get<1>(outcome)));
  Result<NetworkSafetyReport>& confirmed = std::get<0>(outcome);
  if (!confirmed) co_return fail(std::move(confirmed).error());

  // Reached only when everything held, so a failed acceptance neither records the checks nor emits
  // the report.
  core::record_feedback_checks(feedback, operation, *confirmed);
  app.shell().emit(events::kNetworkSafetyReport, to_json_value(*confirmed));
  co_return Result<void>{};
}

}  // namespace brimvale::app
