#pragma once
// The network safety check: whether traffic through the application reaches the internet, judged by
// HTTPS requests to three targets whose answers without credentials are known, with a separate,
// non-binding look at the OpenAI API. One probe, a set of probes of one attempt, the proxied pass
// through the local mixed port, the direct attempts under a total time limit, and the report.
//
// The targets, the time limits and the trusted certificates are settings of the probe clients, so a
// check can be pointed at other hosts (tests point them at loopback TLS servers). Every client
// verifies TLS, follows redirects only to http and https, and sets its proxy explicitly: the proxied
// client goes through the mixed port alone, the direct one through no proxy at all, so the
// environment's proxy variables never take part.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "records/enums.h"
#include "records/network.h"
#include "util/http_client.h"
#include "util/result.h"

namespace brimvale {
class TaskRuntime;
}

namespace brimvale::proxy {

struct ProbeTarget {
  std::string target;  // "google", "cloudflare", "openai"
  std::string url;
  std::uint16_t expected_status = 0;
  // Never decides a verdict; probed in the first attempt only.
  bool openai_specific = false;
  bool operator==(const ProbeTarget&) const = default;
};

// The three targets of the network safety check, in report order.
[[nodiscard]] std::vector<ProbeTarget> default_probe_targets();

struct ProbeClientSettings {
  std::vector<ProbeTarget> targets = default_probe_targets();
  std::chrono::milliseconds connect_timeout{6000};          // the direct client's
  std::chrono::milliseconds proxied_connect_timeout{5000};  // the proxied client's
  std::chrono::milliseconds request_timeout{12000};         // per request, both clients
  unsigned max_redirects = 3;
  // The certificates a target's chain must end in, in place of the system's (tests).
  std::optional<std::string> ca_file = std::nullopt;
};

// A client of the probes with the targets it probes.
struct ProbeClient {
  std::shared_ptr<const http::HttpClient> http;
  std::vector<ProbeTarget> targets;
};

// "http://127.0.0.1:{port}": the proxy of the proxied probes and the `proxyEndpoint` of their report.
[[nodiscard]] std::string probe_proxy_endpoint(std::uint16_t mixed_port);

// The direct client: no proxy at all. A `Runtime` error with the HTTP client's text when the client
// cannot be built.
[[nodiscard]] Result<ProbeClient> build_probe_client(TaskRuntime& runtime, ProbeClientSettings settings = {});

// The proxied client: every request through probe_proxy_endpoint(mixed_port). Failures as above.
[[nodiscard]] Result<ProbeClient> build_proxied_probe_client(TaskRuntime& runtime, const ProbeClientSettings& settings,
                                                             std::uint16_t mixed_port);

// The kind of a probe's transport failure and the check's detail ("{kind text}：{causes}").
[[nodiscard]] std::pair<ProbeFailureKind, std::string> classify_probe_error(const http::Error& error);

// Whether a check that failed this way is worth another attempt.
[[nodiscard]] bool is_retryable_probe_failure(const ProbeCheck& check);

// One GET of `url`, its body never read. Never fails: every problem becomes a failed check.
[[nodiscard]] asio::awaitable<ProbeCheck> run_network_probe(const http::HttpClient& client, std::string target,
                                                          std::string url, std::uint16_t expected_status);

struct ProbeAttempt {
  unsigned number = 1;  // 1 for the first attempt
};

// The probes of one attempt, running at once on the caller's executor. Dropping the set abandons the
// probes still running.
class ProbeSet {
 public:
  ProbeSet(ProbeSet&&) noexcept;
  ProbeSet& operator=(ProbeSet&&) noexcept;
  ~ProbeSet();

  // How many checks have not been taken yet.
  [[nodiscard]] std::size_t remaining() const { return remaining_; }
  // The next check to finish; none when every check was taken.
  [[nodiscard]] asio::awaitable<std::optional<ProbeCheck>> next();

 private:
  struct Shared;
  friend asio::awaitable<ProbeSet> start_network_probes(const ProbeClient& client,
                                                        std::span<const ProbeTarget> targets,
                                                        std::span<const ProbeCheck> previous, ProbeAttempt attempt);
  explicit ProbeSet(std::shared_ptr<Shared> shared, std::size_t count);

  std::shared_ptr<Shared> shared_;
  std::size_t remaining_ = 0;
};

// The targets an attempt probes: in the first, all (at most three); in a later one, the targets that
// are not OpenAI-specific whose previous check failed with a retryable kind.
[[nodiscard]] std::vector<ProbeTarget> select_probe_targets(std::span<const ProbeTarget> targets,
                                                            std::span<const ProbeCheck> previous, ProbeAttempt attempt);

// Starts one probe per selected target; the checks come out of the set in completion order.
[[nodiscard]] asio::awaitable<ProbeSet> start_network_probes(const ProbeClient& client,
                                                             std::span<const ProbeTarget> targets,
                                                             std::span<const ProbeCheck> previous, ProbeAttempt attempt);

inline constexpr std::string_view kExternalDeadlineText = "TUN 外网检查总时限已到；未继续重试";
inline constexpr std::string_view kProxiedRetryLine = "连接检查用时较长，等待 1 秒后重试";
inline constexpr std::string_view kProxiedVerdictPrefix = "连接检查暂未通过";

// How the direct attempts run (the command and the TUN acceptance use the same values).
struct ExternalCheckPolicy {
  std::chrono::milliseconds total_limit{30000};  // from the start of the check
  std::chrono::milliseconds pause{1000};         // between attempts
  bool stop_at_first_basic_pass = false;
  unsigned max_attempts = 3;
};

// Takes the checks of `set` as they finish, each handed to `taken`, until all `chosen` targets have
// one or `deadline` passes: every target still running then gets a "timeout" check with
// kExternalDeadlineText and `latencyMs` the total limit. With the policy's stop at the first passing
// basic target, such a check ends the batch and abandons the rest. The checks in the order they came.
[[nodiscard]] asio::awaitable<std::vector<ProbeCheck>> run_probe_batch(
    ProbeSet& set, std::span<const ProbeTarget> chosen, std::chrono::steady_clock::time_point deadline,
    const ExternalCheckPolicy& policy);

// The report of `checks`: `success` when a check of a target that is not OpenAI-specific passed
// (a check whose target is not in `targets` is ignored), one warning per failed check in order.
[[nodiscard]] NetworkSafetyReport assemble_safety_report(std::string proxy_endpoint, std::vector<ProbeCheck> checks,
                                                        std::span<const ProbeTarget> targets);

// Whether a failed check of a target other than "openai" failed with a kind worth another pass.
[[nodiscard]] bool has_retryable_basic_failure(const NetworkSafetyReport& report);

// A passing report as it is; otherwise the network preflight error "{prefix}，本地核心已启动，但基础连通性
// 目标均未通过: {failed checks}", retryable as has_retryable_basic_failure says.
[[nodiscard]] Result<NetworkSafetyReport> summarize_safety_failures(NetworkSafetyReport report,
                                                                    std::string_view prefix);

// "{target}；{detail}；{latency} ms" to the application log: info for a pass, warn for a failure.
void log_probe_check(const ProbeCheck& check);

// One proxied pass: the client's targets probed at once through the mixed port, all waited for,
// the checks in target order, each logged. A client that cannot be built is a `Runtime` error.
[[nodiscard]] asio::awaitable<Result<NetworkSafetyReport>> run_network_safety_probes(
    TaskRuntime& runtime, ProbeClientSettings settings, std::uint16_t mixed_port);

struct ExternalCheckOutcome {
  NetworkSafetyReport report;  // `proxyEndpoint` kDirectProbeEndpoint
  unsigned attempts = 0;       // the number of the last attempt run
};

// Told the number of each attempt as it starts.
using AttemptNotice = std::function<void(unsigned attempt)>;

// Whether the attempts end at the first whose report passes (a TUN start needs only to know the
// outside answers) or go on re-probing every basic target that failed for a transient reason (the
// check on demand reports each target's best result).
enum class AttemptsEnd { AtFirstPass, WhenNothingIsWorthRetrying };

// The direct attempts: every target in the first, then only the basic targets whose check failed
// with a retryable kind, a pause between attempts, all under the policy's total limit.
[[nodiscard]] asio::awaitable<ExternalCheckOutcome> run_external_check_attempts(const ExternalCheckPolicy& policy,
                                                                               const ProbeClient& client,
                                                                               AttemptsEnd end,
                                                                               AttemptNotice on_attempt = {});


struct NetworkSafetyOptions {
  ProbeClientSettings probes = {};
  ExternalCheckPolicy external = {};
  // Before the second proxied pass.
  std::chrono::milliseconds retry_pause{1000};
};

// The outside reachability of a TUN start: the direct attempts with the probe client of `options`,
// each attempt told to `on_attempt` before its probes start. The passing report, the client's build
// error, or the network preflight error "TUN 外网健康检查失败（已检查 {n} 次，最多 {s} 秒）…".
[[nodiscard]] asio::awaitable<Result<NetworkSafetyReport>> probe_tun_internet(TaskRuntime& runtime,
                                                                            const NetworkSafetyOptions& options,
                                                                            AttemptNotice on_attempt);

// The check on demand: in TUN mode the direct attempts, otherwise a proxied pass and, when no basic
// target passed and one failed worth a retry, a second one after the pause. The passing report, or
// the verdict's error (a client that cannot be built: its `Runtime` error).
[[nodiscard]] asio::awaitable<Result<NetworkSafetyReport>> run_network_safety_check(
    TaskRuntime& runtime, NetworkSafetyOptions options, NetworkMode mode, std::uint16_t mixed_port);

}  // namespace brimvale::proxy
