/*
 * Turns the user's download choice into a ready HTTP client and the limits for one fetch. The
 * route is resolved once: the core's phase gives the label, the label or the chosen path gives the
 * proxy port, and the port shapes an inner client that follows no redirects. A wrapper around that
 * client then sends each hop itself, parsing and resolving addresses with libcurl's URL functions.
 * Whether a redirect is followed is decided from its head, before its target is contacted, and one
 * deadline covers the whole chain.
 */
#include "profiles/subscription_route.h"

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "util/task_runtime.h"

namespace brimvale::profiles {
namespace {

// The hosts a proxied route still reaches directly, as the client's no-proxy list names them.
const std::vector<std::string> kDirectHosts = {"localhost", "127.0.0.1", "::1"};

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

// Owns the libcurl handle, which may be null if allocation failed. Copying is deleted because two
// owners would free the same handle twice.
struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  ~UrlHandle() {
    if (handle != nullptr) curl_url_cleanup(handle);
  }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  [[nodiscard]] bool set(const std::string& url) const {
    // Unknown schemes are let through the parser, so that subscription_redirect_allowed is what
    // turns them down.
    return handle != nullptr && curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  [[nodiscard]] std::string part(CURLUPart which) const {
    char* value = nullptr;
    // A missing part and a failed read both come back as an empty string, so callers must test for
    // emptiness. The returned buffer belongs to libcurl and has to go back through curl_free.
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// Changes ASCII letters alone and does not depend on the locale, so the comparisons with "https"
// and loopback names are the same everywhere.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<ParsedUrl> parse_url(const std::string& url) {
  const UrlHandle handle;
  if (!handle.set(url)) return std::nullopt;
  return ParsedUrl{.scheme = lower_ascii(handle.part(CURLUPART_SCHEME)), .host = lower_ascii(handle.part(CURLUPART_HOST))};
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a redirect answer points at, resolved against the URL that gave it.
std::optional<std::string> redirect_target(const std::string& base, const http::Response& head) {
  if (!is_redirect_status(head.status)) return std::nullopt;
  const auto location = head.header("Location");
  if (!location || location->empty()) return std::nullopt;
  const UrlHandle handle;
  if (!handle.set(base)) return std::nullopt;
  const std::string relative(*location);
  if (curl_url_set(handle.handle, CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string target = handle.part(CURLUPART_URL);
  if (target.empty()) return std::nullopt;
  return target;
}

http::Error chain_timed_out() {
  return http::Error{.kind = http::Error::Kind::Timeout, .text = "error sending request", .causes = {"operation timed out"}};
}

class RedirectingClient final : public http::HttpClient {
 public:
  RedirectingClient(std::shared_ptr<const http::HttpClient> inner, std::chrono::milliseconds request_timeout)
      : inner_(std::move(inner)), request_timeout_(request_timeout) {}

  asio::awaitable<http::Outcome> send(http::Request request) const override {
    const auto first = parse_url(request.url);
    // Fixed by the first URL for the whole chain, so a later hop cannot gain the right to plain
    // http on loopback. An address that does not parse counts as not loopback.
    const bool chain_loopback = first && is_loopback_host(first->host);
    const auto limit = request.timeout ? std::min(*request.timeout, request_timeout_) : request_timeout_;
    // One deadline for all hops: with a 30000 ms limit and a first hop that took 12000 ms, the
    // second gets at most 18000 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto caller_on_head = request.on_head;
    std::string url = request.url;
    unsigned visited = 1;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::unexpected(chain_timed_out());
      http::Request hop = request;
      hop.url = url;
      hop.timeout = left;
      // Shared between this loop and the callback, which is moved away with the request, so that
      // the target it finds can be read after the send.
      auto follow = std::make_shared<std::optional<std::string>>();
      hop.on_head = [follow, visited, chain_loopback, url, caller_on_head](const http::Response& head) {
        auto target = redirect_target(url, head);
        if (target && subscription_redirect_allowed(*target, visited, chain_loopback)) {
          *follow = std::move(*target);
          return false;  // the redirect's own body is not read
        }
        // A final answer or a redirect that is not allowed goes to the caller's own callback, and
        // is then returned as the outcome.
        return caller_on_head ? caller_on_head(head) : true;
      };
      auto outcome = co_await inner_->send(std::move(hop));
      // An error ends the chain even if a target was already noted.
      if (!outcome || !follow->has_value()) co_return outcome;
      url = std::move(**follow);
      ++visited;
    }
  }

 private:
  std::shared_ptr<const http::HttpClient> inner_;
  std::chrono::milliseconds request_timeout_;
};

}  // namespace

std::string_view download_path_label(const DownloadOptions& options, CoreRunState core_phase) {
  switch (options.path) {
    case DownloadPath::Direct: return kRouteDirect;
    case DownloadPath::LocalProxy: return kRouteLocalProxy;
    case DownloadPath::FollowCore: break;
  }
  // Following a core that is not running means a direct download, not an error.
  return core_phase == CoreRunState::Running ? kRouteOwnCore : kRouteDirect;
}

bool subscription_redirect_allowed(std::string_view target, unsigned visited, bool chain_began_on_loopback) {
  // `visited` counts the URL that gave the redirect. It starts at 1, so redirects are followed at
  // 1, 2, 3 and 4 and refused at 5.
  if (visited > kMaxSubscriptionChainUrls) return false;
  const auto parsed = parse_url(std::string(target));
  if (!parsed || parsed->host.empty()) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && is_loopback_host(parsed->host) && chain_began_on_loopback;
}

std::shared_ptr<const http::HttpClient> make_subscription_redirect_client(std::shared_ptr<const http::HttpClient> inner,
                                                                          std::chrono::milliseconds request_timeout) {
  return std::make_shared<const RedirectingClient>(std::move(inner), request_timeout);
}

Result<SubscriptionFetchContext> resolve_subscription_download_route(const SubscriptionRouteSource& source,
                                                                     const DownloadOptions& options,
                                                                     SubscriptionTaskRef task) {
  // Read once, so the label and the proxy port are chosen from the same phase even if the core
  // stops in between.
  const CoreRunState phase = source.core_phase();
  const std::string_view label = download_path_label(options, phase);

  std::optional<std::uint16_t> proxy_port;
  if (options.path == DownloadPath::LocalProxy) {
    if (!options.proxy_port || *options.proxy_port == 0) {
      return fail(AppError::invalid_input(std::string(kLocalProxyPortMissingText)));
    }
    proxy_port = options.proxy_port;
  } else if (label == kRouteOwnCore) {
    proxy_port = TRY(source.core_mixed_port());
  }

  const SubscriptionClientLimits& limits = source.limits;
  http::ClientOptions client_options;
  if (proxy_port) {
    client_options.proxy = "http://127.0.0.1:" + std::to_string(*proxy_port);
    client_options.direct_hosts = kDirectHosts;
  }
  client_options.connect_timeout = limits.connect_timeout;
  client_options.request_timeout = limits.request_timeout;
  // The inner client must hand redirects back unfollowed, or their targets would be requested
  // without being judged.
  client_options.max_redirects = 0;
  client_options.ca_file = limits.ca_file;
  auto inner = http::make_http_client(source.runtime, std::move(client_options));
  if (!inner) {
    return fail(subscription_fetch_error_message(
        http::Error{.kind = http::Error::Kind::Other, .text = "the HTTP client could not be built", .causes = {inner.error()}}));
  }

  // The path is recorded before the cancel check, so a task cancelled here still shows the route
  // it would have taken.
  if (task) {
    set_subscription_task_path(*task, label);
    TRY(ensure_subscription_task_not_cancelled(*task));
  }
  return SubscriptionFetchContext{
      .task = std::move(task),
      .client = make_subscription_redirect_client(std::move(*inner), limits.request_timeout),
      .total_budget = limits.total_budget,
      .read_idle_timeout = limits.read_idle_timeout,
      .transport_retry_delay = limits.transport_retry_delay,
  };
}

}  // namespace brimvale::profiles
