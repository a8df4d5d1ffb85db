#pragma once
// How a subscription download reaches its server: directly, through the application's own running
// core, or through an HTTP proxy the user runs on this machine; and the HTTP client for that way.
//
// The client never takes a proxy from the system or the environment, reaches the loopback hosts
// directly even on a proxied route, sends no Referer, and follows redirects itself, hop by hop, so
// that each target is judged before it is requested: at most four redirects in a row, https to any
// host, plain http only to a loopback host and only when the chain began on one (a remote server
// cannot make the application call services on this machine).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "profiles/subscription.h"
#include "profiles/subscription_task.h"
#include "records/runtime.h"
#include "records/subscription.h"
#include "util/http_client.h"
#include "util/result.h"

namespace brimvale {
class TaskRuntime;
}

namespace brimvale::profiles {

inline constexpr std::string_view kLocalProxyPortMissingText = "请填写已运行的本地 HTTP 代理端口";
// URLs one request chain may visit, the first included: four redirects in a row.
inline constexpr unsigned kMaxSubscriptionChainUrls = 4;

// The limits of a subscription download; tests shorten them and name their own certificate
// authority.
struct SubscriptionClientLimits {
  std::chrono::milliseconds connect_timeout{15000};
  // From sending a request until its body has been read, redirects included.
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds total_budget{60000};
  std::chrono::milliseconds read_idle_timeout{15000};
  std::chrono::milliseconds transport_retry_delay{200};
  std::optional<std::string> ca_file = std::nullopt;
};

// What the route reads of the application.
struct SubscriptionRouteSource {
  TaskRuntime& runtime;
  // The core's run phase, read afresh (a core found exited reads as crashed).
  std::function<CoreRunState()> core_phase;
  // The settings' mixed port; the data folder's or the settings' error when they cannot be read.
  std::function<Result<std::uint16_t>()> core_mixed_port;
  SubscriptionClientLimits limits = {};
};

// The route's word for the task's `path`.
[[nodiscard]] std::string_view download_path_label(const DownloadOptions& options, CoreRunState core_phase);

// Whether a redirect to `target` is followed, given how many URLs the chain has visited so far and
// whether it began on a loopback host.
[[nodiscard]] bool subscription_redirect_allowed(std::string_view target, unsigned visited, bool chain_began_on_loopback);

// A client that follows redirects by the rule above over `inner` (which must follow none), and
// bounds each whole chain by `request_timeout`.
[[nodiscard]] std::shared_ptr<const http::HttpClient> make_subscription_redirect_client(
    std::shared_ptr<const http::HttpClient> inner, std::chrono::milliseconds request_timeout);

// The client for the chosen way and the download's limits. InvalidInput kLocalProxyPortMissingText
// for "local_proxy" without a usable port; the core's mixed port's error; the Subscription error of a
// client that cannot be built; with a task, its path is recorded and a cancel request already made
// fails with subscription_task_cancelled_error().
[[nodiscard]] Result<SubscriptionFetchContext> resolve_subscription_download_route(const SubscriptionRouteSource& source,
                                                                                   const DownloadOptions& options,
                                                                                   SubscriptionTaskRef task);

}  // namespace brimvale::profiles
