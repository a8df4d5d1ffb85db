/*
 * Works out which path brings traffic to the core by gathering facts that may each stay unknown.
 * check_route_ingress first settles the case of a core that is not running from its run phase.
 * Otherwise it reads the system proxy's ownership and the core's configuration side by side, and
 * calls verify_tun only when that configuration says TUN is enabled. An empty optional carries
 * "unknown" through to routing::ingress_status_message, which gets the network mode and these
 * facts.
 */
#include "app/route_ingress.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "app/application.h"
#include "core/mihomo_api.h"
#include "proxy/system_proxy.h"
#include "routing/ingress.h"
#include "tun/tun_readiness.h"
#include "util/task_runtime.h"

namespace brimvale::app {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

IngressStatus pending() { return IngressStatus{IngressState::Unknown, std::string(routing::kIngressPendingText)}; }

// Never negative: half a second past the deadline it gives 0 instead of -0.5 s.
SteadyClock::duration left(SteadyClock::time_point deadline) { return std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now()); }

// Whether the live system proxy is this application's; unknown when unreadable or late.
asio::awaitable<std::optional<bool>> read_owned(Application& app, std::optional<SteadyClock::time_point> deadline) {
  auto body = [&app]() -> Result<bool> {
    const SystemProxyStatus status = TRY(proxy::system_proxy_snapshot_status(app.system_proxy_host()));
    return status.active;
  };
  // Three layers: the outer is empty when the deadline cut the read, the next when run_blocking
  // brought no result, and the innermost holds an error when the snapshot failed. All three become
  // unknown, not false.
  std::optional<std::optional<Result<bool>>> read;
  if (deadline) {
    auto reading = with_timeout(app.runtime().run_blocking(std::move(body)), left(*deadline));
    auto bounded = co_await std::move(reading);
    if (bounded) read = std::move(*bounded);
  } else {
    auto reading = app.runtime().run_blocking(std::move(body));
    read = co_await std::move(reading);
  }
  if (!read || !*read || !**read) co_return std::nullopt;
  co_return ***read;
}

asio::awaitable<Result<core::CoreJson>> read_configs(const core::ControllerClient& client, SteadyClock::duration limit) {
  auto reading = with_timeout(core::controller_get_json(client, "configs"), limit);
  auto read = co_await std::move(reading);
  if (!read) co_return fail(AppError::runtime(std::string(kIngressConfigTimeoutText)));
  co_return std::move(*read);
}

// Whether the adapter the core enabled is this application's and routes into it.
asio::awaitable<std::optional<bool>> verify_tun(Application& app, const core::CoreJson& tun, SteadyClock::time_point deadline) {
  (void)core::core_run_identity(app.core_runtime());
  if (SteadyClock::now() >= deadline) co_return std::nullopt;
  const auto device = tun.find("device");
  // A missing or non-text device proves nothing, so the answer is unknown; a device with another
  // name is a plain no.
  if (device == tun.end() || !device->is_string()) co_return std::nullopt;
  if (device->get_ref<const std::string&>() != tun::kTunAlias) co_return false;
  // An absent, null or empty inet6-address leaves ipv6 false; a value that is not an array makes
  // the answer unknown.
  bool ipv6 = false;
  if (const auto inet6 = tun.find("inet6-address"); inet6 != tun.end() && !inet6->is_null()) {
    if (!inet6->is_array()) co_return std::nullopt;
    ipv6 = !inet6->empty();
  }
  const platform::TunNetwork& net = app.tun_network();
  auto body = [&net, ipv6] { return tun::check_tun_adapter_and_routes(net, ipv6); };
  auto checking = with_timeout(app.runtime().run_blocking(std::move(body)), left(deadline));
  auto checked = co_await std::move(checking);
  if (!checked || !*checked) co_return std::nullopt;
  co_return (*checked)->has_value();
}

}  // namespace

asio::awaitable<IngressStatus> check_route_ingress(Application& app, AppSettings settings, bool core_running,
                                                   IngressBounds bounds) {
  if (!core_running) {
    const CoreRunState phase = core::build_runtime_status(app.core_runtime(), app.core_services()).phase;
    if (phase == CoreRunState::Uninitialized || phase == CoreRunState::Stopped || phase == CoreRunState::Crashed) {
      co_return IngressStatus{IngressState::Stopped, std::string(routing::kIngressStoppedText)};
    }
    co_return IngressStatus{IngressState::Unknown, std::string(routing::kIngressChangingText)};
  }
  const SteadyClock::time_point deadline = SteadyClock::now() + bounds.deadline;
  auto client = core::new_controller_client(app.runtime(), settings.controller_port, settings.controller_secret,
                                            core::kControllerRequestTimeout, false);
  if (!client) co_return pending();

  // The snapshot bounds give this read 2 s of the 3, which can leave about 1 s for the TUN check.
  // With the route bounds it may use up all that is left, and verify_tun then answers unknown.
  const SteadyClock::duration configs_limit = bounds.configs_limit.value_or(left(deadline));
  const std::optional<SteadyClock::time_point> owned_deadline =
      bounds.bound_system_proxy_read ? std::optional(deadline) : std::nullopt;
  auto owning = read_owned(app, owned_deadline);
  auto configuring = read_configs(*client, configs_limit);
  // The && operator runs both at once and cancels one side if the other throws; a failure returned
  // as a value cancels nothing, so the other read still finishes.
  auto [owned, configs] = co_await (std::move(owning) && std::move(configuring));
  if (!configs || !configs->is_object()) co_return pending();

  std::optional<bool> enabled;
  std::optional<bool> verified;
  const auto tun = configs->find("tun");
  if (tun != configs->end() && tun->is_object()) {
    if (const auto enable = tun->find("enable"); enable != tun->end() && enable->is_boolean()) enabled = enable->get<bool>();
  }
  // An empty optional does not equal true, so the check is skipped for TUN off and TUN unknown
  // alike, and verified stays empty.
  if (enabled == true) {
    auto verifying = verify_tun(app, *tun, deadline);
    verified = co_await std::move(verifying);
  }
  co_return routing::ingress_status_message(settings.network_mode, owned, enabled, verified);
}

}  // namespace brimvale::app
