#include "proxy/network_safety.h"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "text/redaction.h"
#include "util/ascii_case.h"
#include "util/task_runtime.h"

namespace brimvale::proxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTargets = 3;
constexpr std::size_t kMaxCauses = 5;

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(), 0));
}

std::string_view failure_text(ProbeFailureKind kind) {
  switch (kind) {
    case ProbeFailureKind::Timeout:
      return "连接或响应超时";
    case ProbeFailureKind::Certificate:
      return "安全连接校验未通过";
    case ProbeFailureKind::Tls:
      return "TLS 协议协商未通过";
    case ProbeFailureKind::TlsHandshakeInterrupted:
      return "TLS 握手期间连接中断";
    case ProbeFailureKind::Dns:
      return "DNS 解析失败";
    case ProbeFailureKind::Tunnel:
      return "代理 CONNECT 隧道建立失败";
    case ProbeFailureKind::Connect:
      return "TCP/代理连接失败";
    case ProbeFailureKind::Other:
      break;
  }
  return "网络传输失败";
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::string answer_detail(std::uint16_t expected, std::uint16_t status) {
  if (status != expected) return fmt::format("期望 HTTP {}，实际 HTTP {}", expected, status);
  if (status == 401) return "HTTP 401：仅证明接口可达，未验证登录或模型请求";
  return fmt::format("HTTP {}", status);
}

}  // namespace

std::vector<ProbeTarget> default_probe_targets() {
  return {
      {"google", "https://www.google.com/generate_204", 204, false},
      {"cloudflare", "https://cp.cloudflare.com/", 204, false},
      {"openai", "https://api.openai.com/v1/models", 401, true},
  };
}

Result<ProbeClient> build_probe_client(TaskRuntime& runtime, ProbeClientSettings settings) {
  http::ClientOptions options;
  options.proxy = std::nullopt;
  options.connect_timeout = settings.connect_timeout;
  options.request_timeout = settings.request_timeout;
  options.max_redirects = settings.max_redirects;
  auto client = http::make_http_client(runtime, std::move(options));
  if (!client) return fail(AppError::runtime(client.error()));
  return ProbeClient{std::move(*client), std::move(settings.targets)};
}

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
  const std::string redacted = redact_app_log_text(chain);
  if (redacted.empty()) return {kind, std::string(failure_text(kind))};
  return {kind, fmt::format("{}：{}", failure_text(kind), redacted)};
}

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

asio::awaitable<ProbeCheck> run_network_probe(const http::HttpClient& client, std::string target, std::string url,
                                              std::uint16_t expected_status) {
  const auto started = Clock::now();
  ProbeCheck check;
  check.target = std::move(target);
  check.url = url;
  check.expected_status = expected_status;
  http::Request request;
  request.url = std::move(url);
  request.read_body = false;
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    auto [kind, detail] = classify_probe_error(answer.error());
    check.latency_ms = elapsed_ms(started, Clock::now());
    check.detail = std::move(detail);
    check.failure_kind = kind;
    co_return check;
  }
  check.latency_ms = elapsed_ms(started, answer->head_received);
  check.actual_status = answer->status;
  check.success = answer->status == expected_status;
  check.detail = answer_detail(expected_status, answer->status);
  co_return check;
}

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
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

ProbeSet::ProbeSet(std::shared_ptr<Shared> shared, std::size_t count) : shared_(std::move(shared)), remaining_(count) {}
ProbeSet::ProbeSet(ProbeSet&&) noexcept = default;
ProbeSet& ProbeSet::operator=(ProbeSet&&) noexcept = default;

ProbeSet::~ProbeSet() {
  if (!shared_ || remaining_ == 0) return;
  // Signals are emitted on the set's own executor, where the probes run.
  auto executor = shared_->channel.get_executor();
  asio::post(executor, [shared = shared_] {
    for (const auto& signal : shared->signals) signal->emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<std::optional<ProbeCheck>> ProbeSet::next() {
  if (remaining_ == 0) co_return std::nullopt;
  auto receiving = shared_->channel.async_receive(asio::use_awaitable);
  ProbeCheck check = co_await std::move(receiving);
  --remaining_;
  co_return check;
}

asio::awaitable<ProbeSet> start_network_probes(const ProbeClient& client, std::span<const ProbeTarget> targets,
                                               std::span<const ProbeCheck> previous, ProbeAttempt attempt) {
  auto executor = co_await asio::this_coro::executor;
  const std::vector<ProbeTarget> chosen = select_probe_targets(targets, previous, attempt);
  auto shared = std::make_shared<ProbeSet::Shared>(executor, std::max<std::size_t>(chosen.size(), 1));
  for (const ProbeTarget& target : chosen) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    shared->signals.push_back(signal);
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

}  // namespace brimvale::proxy
