#pragma once
// Reachability probes: one HTTPS request to an outside target through the path traffic takes at that
// moment, judged by the status the target is known to answer, and the start of a set of such probes
// that yields each check as it finishes.
//
// The targets and the time limits are settings of the probe client, so a check can be pointed at
// other hosts (tests point them at loopback servers).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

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
  std::chrono::milliseconds connect_timeout{6000};
  std::chrono::milliseconds request_timeout{12000};
  unsigned max_redirects = 3;
};

// The shared client of the direct probes: no proxy at all, its time limits, its targets.
struct ProbeClient {
  std::shared_ptr<const http::HttpClient> http;
  std::vector<ProbeTarget> targets;
};

// A `Runtime` error with the HTTP client's text when the client cannot be built.
[[nodiscard]] Result<ProbeClient> build_probe_client(TaskRuntime& runtime, ProbeClientSettings settings = {});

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

}  // namespace brimvale::proxy
