/*
 * Tests whether the internet can be reached by sending HTTP requests to a few targets, through the
 * local proxy port or, in TUN mode, directly. start_network_probes spawns the probes side by side;
 * each puts its ProbeCheck into a channel shared with the ProbeSet, whose next() hands them out as
 * they finish. The checks become a report that succeeds once one basic target passes, while
 * OpenAI-specific targets add warnings at most. The proxied check runs a second full round at
 * most; the direct one makes several attempts under a single deadline, repeating only basic
 * targets whose failure may pass. An unsuccessful report ends as an error that also says whether a
 * retry could help.
 */
#include "proxy/network_safety.h"

#include <algorithm>
#include <iterator>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "storage/app_log.h"
#include "text/redaction.h"
#include "util/ascii_case.h"
#include "util/task_runtime.h"

namespace brimvale::proxy {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Limits one attempt; configured targets beyond the third are not probed.
constexpr std::size_t kMaxTargets = 3;
// Causes after the fifth affect neither the text nor the kind of the failure.
constexpr std::size_t kMaxCauses = 5;
// Must equal the name in default_probe_targets: a ProbeCheck carries the name but not the
// openai_specific flag, and has_retryable_basic_failure goes by this word.
constexpr std::string_view kOpenAiTarget = "openai";
constexpr std::string_view kExternalAttemptLine = "TUN 外网检查：第 {}/{} 次；总时限 {} 秒";
constexpr std::string_view kTunVerdictPrefix = "TUN 外网健康检查失败（已检查 {} 次，最多 {} 秒）";
constexpr std::string_view kVerdictText = "{}，本地核心已启动，但基础连通性目标均未通过: {}";
constexpr std::string_view kOpenAiWarning = "OpenAI 专项检测未通过: {}；不影响基础连通性判定";
constexpr std::string_view kBasicWarning = "基础连通性检测目标 {} 未通过: {}";

// Whole milliseconds, cut down, so 1.9 ms gives 1. A negative span gives 0, where the unsigned
// conversion would otherwise make it huge.
std::uint64_t elapsed_ms(SteadyClock::time_point from, SteadyClock::time_point to) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(), 0));
}

// Each failure's text alone and with its error chain: one sentence each, so that it reads whole once
// translated. A kind without a row is a plain transport failure.
struct FailureTexts {
  ProbeFailureKind kind;
  std::string_view alone;
  // Formatted through fmt::runtime, which is not checked at compile time, so each text has to keep
  // its `{}` or the chain is lost.
  std::string_view with_chain;
};

constexpr FailureTexts kFailureTexts[] = {
    {ProbeFailureKind::Timeout, "连接或响应超时", "连接或响应超时：{}"},
    {ProbeFailureKind::Certificate, "安全连接校验未通过", "安全连接校验未通过：{}"},
    {ProbeFailureKind::Tls, "TLS 协议协商未通过", "TLS 协议协商未通过：{}"},
    {ProbeFailureKind::TlsHandshakeInterrupted, "TLS 握手期间连接中断", "TLS 握手期间连接中断：{}"},
    {ProbeFailureKind::Dns, "DNS 解析失败", "DNS 解析失败：{}"},
    {ProbeFailureKind::Tunnel, "代理 CONNECT 隧道建立失败", "代理 CONNECT 隧道建立失败：{}"},
    {ProbeFailureKind::Connect, "TCP/代理连接失败", "TCP/代理连接失败：{}"},
};
constexpr FailureTexts kTransportFailure = {ProbeFailureKind::Other, "网络传输失败", "网络传输失败：{}"};

const FailureTexts& failure_texts(ProbeFailureKind kind) {
  const auto found = std::ranges::find(kFailureTexts, kind, &FailureTexts::kind);
  return found == std::end(kFailureTexts) ? kTransportFailure : *found;
}

// The search minds case, so the words must be in lower case, like the text that
// classify_probe_error passes in.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::string answer_detail(std::uint16_t expected, std::uint16_t status) {
  if (status != expected) return fmt::format("期望 HTTP {}，实际 HTTP {}", expected, status);
  // A mismatch has already returned, so 401 is the expected answer here: without a key the API
  // refuses the request, which proves that it can be reached and no more.
  if (status == 401) return "HTTP 401：仅证明接口可达，未验证登录或模型请求";
  return fmt::format("HTTP {}", status);
}

}  // namespace

// The two basic targets answer 204, which has no body, and either of them is enough for success.
// The third expects 401 because no key is sent, and its flag keeps it out of the verdict. The
// order here is also the order of the checks in the report.
std::vector<ProbeTarget> default_probe_targets() {
  return {
      {"google", "https://www.google.com/generate_204", 204, false},
      {"cloudflare", "https://cp.cloudflare.com/", 204, false},
      {"openai", "https://api.openai.com/v1/models", 401, true},
  };
}

std::string probe_proxy_endpoint(std::uint16_t mixed_port) { return fmt::format("http://127.0.0.1:{}", mixed_port); }

namespace {

Result<ProbeClient> make_probe_client(TaskRuntime& runtime, const ProbeClientSettings& settings,
                                      std::optional<std::string> proxy, std::chrono::milliseconds connect_timeout) {
  http::ClientOptions options;
  options.proxy = std::move(proxy);
  options.connect_timeout = connect_timeout;
  options.request_timeout = settings.request_timeout;
  options.max_redirects = settings.max_redirects;
  options.ca_file = settings.ca_file;
  auto client = http::make_http_client(runtime, std::move(options));
  if (!client) return fail(AppError::runtime(client.error()));
  return ProbeClient{std::move(*client), settings.targets};
}

}  // namespace

// Uses no explicit proxy: in TUN mode the tunnel picks up ordinary traffic, so a direct request is
// what tests it.
Result<ProbeClient> build_probe_client(TaskRuntime& runtime, ProbeClientSettings settings) {
  return make_probe_client(runtime, settings, std::nullopt, settings.connect_timeout);
}

// Sends the same requests through the local mixed port, with a connect limit of its own in place
// of the direct one.
Result<ProbeClient> build_proxied_probe_client(TaskRuntime& runtime, const ProbeClientSettings& settings,
                                               std::uint16_t mixed_port) {
  return make_probe_client(runtime, settings, probe_proxy_endpoint(mixed_port), settings.proxied_connect_timeout);
}

// Joins the causes and takes the kind from the words in them; the first matching test wins, so
// their order matters. Certificate errors come first because their texts often mention TLS or the
// handshake too. For example, without a time-out, `client error → tls handshake eof` contains both
// `tls` and `eof` and becomes TlsHandshakeInterrupted, which may be retried, while `tls handshake
// failure` becomes Tls, which may not.
std::pair<ProbeFailureKind, std::string> classify_probe_error(const http::Error& error) {
  std::string chain;
  const std::size_t count = std::min(error.causes.size(), kMaxCauses);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) chain += " → ";
    chain += error.causes[i];
  }
  const std::string lowered = lower_ascii(chain);
  const bool interrupted = contains_any(
      lowered, {"eof", "connection reset", "connection aborted", "broken pipe", "connection closed before message completed"});
  ProbeFailureKind kind = ProbeFailureKind::Other;
  if (contains_any(lowered, {"certificate", "invalid peer", "certnotvalid"})) {
    kind = ProbeFailureKind::Certificate;
  } else if (error.is_timeout()) {
    kind = ProbeFailureKind::Timeout;
  } else if (contains_any(lowered, {"dns", "resolve"})) {
    kind = ProbeFailureKind::Dns;
  } else if (contains_any(lowered, {"tunnel"})) {
    kind = ProbeFailureKind::Tunnel;
  } else if (contains_any(lowered, {"tls", "handshake"})) {
    kind = interrupted ? ProbeFailureKind::TlsHandshakeInterrupted : ProbeFailureKind::Tls;
  } else if (interrupted || error.is_connect()) {
    kind = ProbeFailureKind::Connect;
  }
  // Redaction comes after the classification, since it could remove words that the tests look for.
  // The unredacted chain does not leave this function.
  const std::string redacted = redact_app_log_text(chain);
  const FailureTexts& texts = failure_texts(kind);
  // With no chain left, the short text avoids a sentence that ends in a bare colon.
  if (redacted.empty()) return {kind, std::string(texts.alone)};
  return {kind, fmt::format(fmt::runtime(texts.with_chain), redacted)};
}

// Picks the failures that may pass by themselves. Certificate, Tls and Other are left out, as a
// repeat would probably end the same way. A reply with the wrong status has no failure kind and is
// not retried either.
bool is_retryable_probe_failure(const ProbeCheck& check) {
  if (check.success || !check.failure_kind) return false;
  switch (*check.failure_kind) {
    case ProbeFailureKind::Timeout:
    case ProbeFailureKind::TlsHandshakeInterrupted:
    case ProbeFailureKind::Dns:
    case ProbeFailureKind::Tunnel:
    case ProbeFailureKind::Connect:
      return true;
    default:
      return false;
  }
}

// The strings are taken by value because the coroutine outlives the call that creates it. The
// client is a reference, so the caller must keep it alive until the probe ends.
asio::awaitable<ProbeCheck> run_network_probe(const http::HttpClient& client, std::string target, std::string url,
                                              std::uint16_t expected_status) {
  const auto started = SteadyClock::now();
  ProbeCheck check;
  check.target = std::move(target);
  check.url = url;
  check.expected_status = expected_status;
  http::Request request;
  request.url = std::move(url);
  // The status alone decides, so the body is not fetched.
  request.read_body = false;
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    auto [kind, detail] = classify_probe_error(answer.error());
    check.latency_ms = elapsed_ms(started, SteadyClock::now());
    check.detail = std::move(detail);
    check.failure_kind = kind;
    co_return check;
  }
  // For an answer the time ends when its head arrived; for a failure it ends when the error was
  // seen.
  check.latency_ms = elapsed_ms(started, answer->head_received);
  check.actual_status = answer->status;
  check.success = answer->status == expected_status;
  check.detail = answer_detail(expected_status, answer->status);
  co_return check;
}

// The first attempt takes the first three targets in order. Later ones take just the basic targets
// whose last check failed in a retryable way: if google and openai timed out and cloudflare
// passed, the second attempt probes google alone. A target with no earlier check is not chosen
// then.
std::vector<ProbeTarget> select_probe_targets(std::span<const ProbeTarget> targets, std::span<const ProbeCheck> previous,
                                              ProbeAttempt attempt) {
  std::vector<ProbeTarget> chosen;
  for (const ProbeTarget& target : targets) {
    if (chosen.size() == kMaxTargets) break;
    if (attempt.number <= 1) {
      chosen.push_back(target);
      continue;
    }
    if (target.openai_specific) continue;
    const auto last = std::ranges::find_if(previous, [&](const ProbeCheck& check) { return check.target == target.target; });
    if (last != previous.end() && is_retryable_probe_failure(*last)) chosen.push_back(target);
  }
  return chosen;
}

// The channel the probes deliver into and the signals that abandon them; shared with each probe, so
// a probe that finishes after its set was dropped still has somewhere to deliver.
struct ProbeSet::Shared {
  using Channel = asio::experimental::channel<void(std::error_code, ProbeCheck)>;
  Shared(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
  Channel channel;
  // A cancellation slot refers to its signal, which therefore has to live as long as the probe.
  // Every probe holds this struct and so keeps its own signal alive.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

// `count` must equal the number of probes spawned, because next() waits for exactly that many
// deliveries.
ProbeSet::ProbeSet(std::shared_ptr<Shared> shared, std::size_t count) : shared_(std::move(shared)), remaining_(count) {}
ProbeSet::ProbeSet(ProbeSet&&) noexcept = default;
ProbeSet& ProbeSet::operator=(ProbeSet&&) noexcept = default;

ProbeSet::~ProbeSet() {
  // A set that was moved from has no shared state, and one whose checks were all taken has no
  // probe left to stop.
  if (!shared_ || remaining_ == 0) return;
  // Signals are emitted on the set's own executor, where the probes run.
  auto executor = shared_->channel.get_executor();
  // The lambda holds its own pointer to the shared state, so the signals are still there when it
  // runs after the set is gone.
  asio::post(executor, [shared = shared_] {
    for (const auto& signal : shared->signals) signal->emit(asio::cancellation_type::terminal);
  });
}

// Gives the checks in the order they finish, then nullopt. The count guards the receive, since
// with nothing left to deliver it would wait without end.
asio::awaitable<std::optional<ProbeCheck>> ProbeSet::next() {
  if (remaining_ == 0) co_return std::nullopt;
  auto receiving = shared_->channel.async_receive(asio::use_awaitable);
  ProbeCheck check = co_await std::move(receiving);
  // Lowered only after a check has arrived. A wait that is cut short leaves the count up, so the
  // destructor still cancels the probes under way.
  --remaining_;
  co_return check;
}

asio::awaitable<ProbeSet> start_network_probes(const ProbeClient& client, std::span<const ProbeTarget> targets,
                                               std::span<const ProbeCheck> previous, ProbeAttempt attempt) {
  auto executor = co_await asio::this_coro::executor;
  const std::vector<ProbeTarget> chosen = select_probe_targets(targets, previous, attempt);
  // One place for each probe, so try_send finds room even when nobody is receiving and a finished
  // probe need not wait.
  auto shared = std::make_shared<ProbeSet::Shared>(executor, std::max<std::size_t>(chosen.size(), 1));
  for (const ProbeTarget& target : chosen) {
    // Each probe gets its own signal, because a slot holds one handler at a time.
    auto signal = std::make_shared<asio::cancellation_signal>();
    shared->signals.push_back(signal);
    // The lambda captures nothing: captures live in the lambda object, which is gone when the
    // coroutine resumes, whereas parameters are kept in the coroutine frame. The client's shared
    // pointer is passed in the same way and keeps it alive while the probe runs.
    auto probe = [](std::shared_ptr<const http::HttpClient> http, ProbeTarget target,
                    std::shared_ptr<ProbeSet::Shared> shared) -> asio::awaitable<void> {
      auto probing = run_network_probe(*http, target.target, target.url, target.expected_status);
      ProbeCheck check = co_await std::move(probing);
      shared->channel.try_send(std::error_code{}, std::move(check));
    };
    asio::co_spawn(executor, probe(client.http, target, shared),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
  }
  co_return ProbeSet(std::move(shared), chosen.size());
}

namespace {

// The pointer leads into `targets`, and callers subtract the start of the span from it to get the
// target's position.
const ProbeTarget* find_target(std::span<const ProbeTarget> targets, std::string_view word) {
  const auto found = std::ranges::find_if(targets, [word](const ProbeTarget& target) { return target.target == word; });
  return found == targets.end() ? nullptr : &*found;
}

// A name that is not in `targets` counts as not basic.
bool is_basic_target(std::span<const ProbeTarget> targets, std::string_view word) {
  const ProbeTarget* target = find_target(targets, word);
  return target != nullptr && !target->openai_specific;
}

// Stands in for a probe that had no result at the deadline. Its latency is the limit of the whole
// check, not a measured time, and its Timeout kind makes it count as retryable.
ProbeCheck deadline_check(const ProbeTarget& target, std::chrono::milliseconds total_limit) {
  ProbeCheck check;
  check.target = target.target;
  check.url = target.url;
  check.expected_status = target.expected_status;
  check.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(total_limit.count(), 0));
  check.detail = std::string(kExternalDeadlineText);
  check.failure_kind = ProbeFailureKind::Timeout;
  return check;
}

// The checks of the slots that hold one, in target order.
std::vector<ProbeCheck> filled(const std::vector<std::optional<ProbeCheck>>& slots) {
  std::vector<ProbeCheck> checks;
  for (const auto& slot : slots) {
    if (slot) checks.push_back(*slot);
  }
  return checks;
}

// Cuts down to full seconds: 2500 ms gives 2.
std::int64_t whole_seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

}  // namespace

// Collects checks until the set is empty, the deadline passes or, if the policy says so, a basic
// target passes. `chosen` must be the list the set was started with, as it tells which targets are
// still unanswered.
asio::awaitable<std::vector<ProbeCheck>> run_probe_batch(ProbeSet& set, std::span<const ProbeTarget> chosen,
                                                         SteadyClock::time_point deadline, const ExternalCheckPolicy& policy) {
  std::vector<ProbeCheck> taken;
  while (set.remaining() > 0) {
    const auto now = SteadyClock::now();
    // Two levels: the outer optional is empty when the deadline passed, the inner one when the set
    // has no more checks.
    std::optional<std::optional<ProbeCheck>> next;
    if (now < deadline) {
      auto waiting = with_timeout(set.next(), deadline - now);
      next = co_await std::move(waiting);
    }
    if (!next) {
      // The deadline passed: the probes still running end here, each as a time-out of the check.
      for (const ProbeTarget& target : chosen) {
        // If three targets were chosen and only google has answered by the deadline, the other two
        // are added here as time-outs, so no target goes missing from the result.
        const bool finished = std::ranges::any_of(taken, [&](const ProbeCheck& check) { return check.target == target.target; });
        if (!finished) taken.push_back(deadline_check(target, policy.total_limit));
      }
      break;
    }
    if (!*next) break;
    // Worked out before the check is moved away on the next line, which may empty its name.
    const bool basic_pass = (*next)->success && is_basic_target(chosen, (*next)->target);
    taken.push_back(std::move(**next));
    // Probes still running are not stopped here; that happens when the caller's ProbeSet is
    // destroyed.
    if (policy.stop_at_first_basic_pass && basic_pass) break;
  }
  co_return taken;
}

// One basic pass is enough: if google fails and cloudflare passes, the report succeeds and carries
// one warning. A failed check whose name is not in `targets` is worded like a basic one, and a
// passed one does not count towards success.
NetworkSafetyReport assemble_safety_report(std::string proxy_endpoint, std::vector<ProbeCheck> checks,
                                           std::span<const ProbeTarget> targets) {
  NetworkSafetyReport report;
  report.proxy_endpoint = std::move(proxy_endpoint);
  for (const ProbeCheck& check : checks) {
    const ProbeTarget* target = find_target(targets, check.target);
    if (check.success) {
      if (target != nullptr && !target->openai_specific) report.success = true;
      continue;
    }
    if (target != nullptr && target->openai_specific) {
      report.warnings.push_back(fmt::format(fmt::runtime(kOpenAiWarning), check.detail));
    } else {
      report.warnings.push_back(fmt::format(fmt::runtime(kBasicWarning), check.target, check.detail));
    }
  }
  report.checks = std::move(checks);
  return report;
}

bool has_retryable_basic_failure(const NetworkSafetyReport& report) {
  return std::ranges::any_of(report.checks, [](const ProbeCheck& check) {
    return check.target != kOpenAiTarget && is_retryable_probe_failure(check);
  });
}

// A successful report goes through with its warnings. Otherwise all failed checks are joined as
// `google: …; cloudflare: …`, OpenAI included, although the retry flag passed along looks at the
// other targets only.
Result<NetworkSafetyReport> summarize_safety_failures(NetworkSafetyReport report, std::string_view prefix) {
  if (report.success) return report;
  std::string failures;
  for (const ProbeCheck& check : report.checks) {
    if (check.success) continue;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", check.target, check.detail);
  }
  return fail(AppError::network_preflight(fmt::format(fmt::runtime(kVerdictText), prefix, failures),
                                          has_retryable_basic_failure(report)));
}

void log_probe_check(const ProbeCheck& check) {
  storage::append_app_log(check.success ? storage::AppLogLevel::Info : storage::AppLogLevel::Warn,
                          storage::AppLogSource::NetworkCheck,
                          fmt::format("{}；{}；{} ms", check.target, check.detail, check.latency_ms));
}

// Runs one full round and waits for every probe. There is no overall deadline here; the client's
// own connect and request limits end a probe that hangs.
asio::awaitable<Result<NetworkSafetyReport>> run_network_safety_probes(TaskRuntime& runtime,
                                                                       ProbeClientSettings settings,
                                                                       std::uint16_t mixed_port) {
  auto client = build_proxied_probe_client(runtime, settings, mixed_port);
  if (!client) co_return fail(std::move(client).error());
  auto starting = start_network_probes(*client, client->targets, {}, {1});
  ProbeSet set = co_await std::move(starting);
  std::vector<ProbeCheck> checks;
  for (;;) {
    auto taking = set.next();
    auto check = co_await std::move(taking);
    if (!check) break;
    checks.push_back(std::move(*check));
  }
  // The checks arrive in the order they finished, so they are sorted back into target order before
  // logging. An unknown name gets the position after the last target.
  const auto position = [&](const ProbeCheck& check) {
    const ProbeTarget* target = find_target(client->targets, check.target);
    return target == nullptr ? client->targets.size() : static_cast<std::size_t>(target - client->targets.data());
  };
  std::ranges::stable_sort(checks, {}, position);
  for (const ProbeCheck& check : checks) log_probe_check(check);
  co_return assemble_safety_report(probe_proxy_endpoint(mixed_port), std::move(checks), client->targets);
}

// Repeats the direct probes within one time limit that covers all attempts and the pauses between
// them. `outcome.attempts` is the number of the last attempt whose probes were started, so an
// attempt given up during its pause is not counted.
asio::awaitable<ExternalCheckOutcome> run_external_check_attempts(const ExternalCheckPolicy& policy,
                                                                  const ProbeClient& client, AttemptsEnd end,
                                                                  AttemptNotice on_attempt) {
  const auto deadline = SteadyClock::now() + policy.total_limit;
  // One slot for each target, holding its latest check. A later attempt overwrites just what it
  // probed, so the report may join google's second result with cloudflare's first.
  std::vector<std::optional<ProbeCheck>> slots(client.targets.size());
  unsigned last_attempt = 0;
  for (unsigned attempt = 1; attempt <= policy.max_attempts; ++attempt) {
    if (attempt >= 2) {
      // A pause that would reach the deadline is not begun: with a limit of 10 s and a pause of 2
      // s, 8.5 s gone gives 10.5 s and the loop ends.
      if (SteadyClock::now() + policy.pause >= deadline) break;
      const bool paused = co_await sleep_for(policy.pause);
      if (!paused || SteadyClock::now() >= deadline) break;
    }
    if (on_attempt) on_attempt(attempt);
    storage::append_app_log(storage::AppLogLevel::Info, storage::AppLogSource::NetworkCheck,
                            fmt::format(fmt::runtime(kExternalAttemptLine), attempt, policy.max_attempts,
                                        whole_seconds(policy.total_limit)));
    const std::vector<ProbeCheck> previous = filled(slots);
    // The same selection that start_network_probes makes from the same arguments; run_probe_batch
    // needs it to name the unanswered targets.
    const std::vector<ProbeTarget> chosen = select_probe_targets(client.targets, previous, {attempt});
    auto starting = start_network_probes(client, client.targets, previous, {attempt});
    ProbeSet set = co_await std::move(starting);
    last_attempt = attempt;
    auto draining = run_probe_batch(set, chosen, deadline, policy);
    std::vector<ProbeCheck> checks = co_await std::move(draining);
    for (ProbeCheck& check : checks) {
      // Logged before the check is moved into its slot.
      log_probe_check(check);
      const ProbeTarget* target = find_target(client.targets, check.target);
      if (target != nullptr) slots[static_cast<std::size_t>(target - client.targets.data())] = std::move(check);
    }
    // Judged on all slots, so a pass from an earlier attempt counts as well.
    if (end == AttemptsEnd::AtFirstPass &&
        assemble_safety_report(std::string(kDirectProbeEndpoint), filled(slots), client.targets).success)
      break;
    // With the other end mode, a pass does not stop the attempts while another basic target still
    // has a retryable failure.
    const bool retry_worth = std::ranges::any_of(slots, [&](const std::optional<ProbeCheck>& slot) {
      return slot && is_basic_target(client.targets, slot->target) && is_retryable_probe_failure(*slot);
    });
    if (!retry_worth) break;
  }
  co_return ExternalCheckOutcome{assemble_safety_report(std::string(kDirectProbeEndpoint), filled(slots), client.targets),
                                 last_attempt};
}

namespace {

// The direct attempts with the probe client of `options`, summed up under the TUN verdict's prefix.
asio::awaitable<Result<NetworkSafetyReport>> direct_attempts_verdict(TaskRuntime& runtime,
                                                                     const NetworkSafetyOptions& options,
                                                                     AttemptsEnd end, AttemptNotice on_attempt) {
  auto client = build_probe_client(runtime, options.probes);
  if (!client) co_return fail(std::move(client).error());
  auto attempting = run_external_check_attempts(options.external, *client, end, std::move(on_attempt));
  ExternalCheckOutcome outcome = co_await std::move(attempting);
  // Built after the attempts, since the text states how many there were.
  const std::string prefix = fmt::format(fmt::runtime(kTunVerdictPrefix), outcome.attempts,
                                         whole_seconds(options.external.total_limit));
  co_return summarize_safety_failures(std::move(outcome.report), prefix);
}

}  // namespace

// Stops at the first basic pass. `options` is held by reference across the suspensions, so the
// caller must keep it alive until the result is there.
asio::awaitable<Result<NetworkSafetyReport>> probe_tun_internet(TaskRuntime& runtime, const NetworkSafetyOptions& options,
                                                               AttemptNotice on_attempt) {
  auto probing = direct_attempts_verdict(runtime, options, AttemptsEnd::AtFirstPass, std::move(on_attempt));
  co_return co_await std::move(probing);
}

// Takes `options` by value, so the coroutine owns what it lends by reference to the calls below.
// Tun mode uses the direct attempts; any other mode goes through the local port.
asio::awaitable<Result<NetworkSafetyReport>> run_network_safety_check(TaskRuntime& runtime, NetworkSafetyOptions options,
                                                                      NetworkMode mode, std::uint16_t mixed_port) {
  if (mode == NetworkMode::Tun) {
    auto probing = direct_attempts_verdict(runtime, options, AttemptsEnd::WhenNothingIsWorthRetrying, {});
    co_return co_await std::move(probing);
  }
  auto probing = run_network_safety_probes(runtime, options.probes, mixed_port);
  auto report = co_await std::move(probing);
  if (!report) co_return fail(std::move(report).error());
  // The second round probes all targets again, the OpenAI one included, and its report replaces
  // the first completely. It runs only if no basic target passed and at least one failure may be
  // temporary.
  if (!report->success && has_retryable_basic_failure(*report)) {
    storage::append_app_log(storage::AppLogLevel::Warn, storage::AppLogSource::NetworkCheck, kProxiedRetryLine);
    (void)co_await sleep_for(options.retry_pause);
    auto again = run_network_safety_probes(runtime, options.probes, mixed_port);
    report = co_await std::move(again);
    if (!report) co_return fail(std::move(report).error());
  }
  co_return summarize_safety_failures(std::move(*report), kProxiedVerdictPrefix);
}

}  // namespace brimvale::proxy
