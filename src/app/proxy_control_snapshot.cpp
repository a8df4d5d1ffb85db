/*
 * Turns core phase, resumption phase, system proxy ownership, network mode and route status into
 * the snapshot the page shows. Row functions pick the texts, and build_proxy_control_snapshot
 * combines them with the button rules without any waiting. The asynchronous read gathers the
 * inputs, settles the ingress, rechecks the inputs and only then builds. Publication wraps that
 * read between capturing the service's serial and committing against it, so a result overtaken by
 * an operation is discarded and read once more.
 */
#include "app/proxy_control_snapshot.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <tuple>
#include <utility>

#include "app/application.h"
#include "app/domain_route.h"
#include "app/proxy_control_service.h"
#include "app/route_ingress.h"
#include "proxy/system_proxy.h"
#include "records/events.h"
#include "routing/domain_route_status.h"

namespace brimvale::app {

namespace {

// Rows only view their texts, which here are constants; network_of copies them into strings the
// snapshot owns.
struct NetworkRow {
  std::string_view state;
  std::string_view label;
  std::string_view message = {};
  bool active = false;
  bool system_proxy_active = false;
  bool tun_active = false;
};

ProxyNetworkStatus network_of(const NetworkRow& row) {
  return ProxyNetworkStatus{
      .state = std::string(row.state),
      .label = std::string(row.label),
      .message = std::string(row.message),
      .active = row.active,
      .system_proxy_active = row.system_proxy_active,
      .tun_active = row.tun_active,
  };
}

// Paused is left out on purpose of the button rules below: it does not block a start or switch,
// though it does keep the stop available.
bool resuming(ResumePhase phase) {
  return phase == ResumePhase::Pending || phase == ResumePhase::Restoring || phase == ResumePhase::WaitingNetwork;
}

// Validating, Starting, Stopping and Recovering are neither in this group nor Running, which is
// what disables both start and switch during them.
bool idle_or_crashed(CoreRunState phase) {
  return phase == CoreRunState::Uninitialized || phase == CoreRunState::Stopped || phase == CoreRunState::Crashed;
}

// While resumption is under way or the core does not run; the first matching row wins.
NetworkRow network_not_running(CoreRunState phase, ResumePhase resume, std::optional<bool> owned) {
  // Tested before the phase, so a stopped core that is waiting to be restored is not shown as
  // closed.
  if (resuming(resume)) return {kNetworkChecking, "正在恢复代理"};
  switch (phase) {
    case CoreRunState::Validating:
    case CoreRunState::Starting: return {kNetworkChecking, "正在开启代理"};
    case CoreRunState::Stopping: return {kNetworkChecking, "正在关闭代理"};
    case CoreRunState::Crashed: return {kNetworkError, "代理异常退出", "请查看应用日志或重试启动"};
    case CoreRunState::Recovering: return {kNetworkChecking, "正在恢复代理"};
    case CoreRunState::Uninitialized:
    case CoreRunState::Stopped:
    // A running core gets here only while resuming, which has already returned above; the other
    // two phases are settled by who owns the system proxy.
    case CoreRunState::Running: break;
  }
  if (!owned) return {kNetworkChecking, "关闭状态待确认", "尚未读到系统代理状态"};
  if (*owned) return {kNetworkError, kStopUnfinishedLabel, "核心已停止，系统代理仍指向本应用"};
  return {kNetworkClosed, "已关闭"};
}

// The core runs and no resumption is under way; the first matching row wins.
NetworkRow network_running(NetworkMode mode, std::optional<bool> owned, std::optional<IngressState> ingress) {
  // The observed ingress outranks the configured mode: with Manual configured and a Tun ingress,
  // the row still says TUN is running.
  if (ingress == IngressState::Tun) return {kNetworkTun, "TUN 运行中", {}, true, false, true};
  if (mode == NetworkMode::Tun) {
    // A missing, stopped or unknown ingress proves nothing yet and reads as checking; a definite
    // other one, such as LocalOnly, reads as unavailable.
    if (!ingress || *ingress == IngressState::Stopped || *ingress == IngressState::Unknown) {
      return {kNetworkChecking, "TUN 接管待确认"};
    }
    return {kNetworkUnavailable, "TUN 尚未接管"};
  }
  // An empty optional does not equal true, so unread ownership falls through to the mode test,
  // where SystemProxy shows it as unconfirmed.
  if (owned == true) return {kNetworkSystemProxy, "系统代理运行中", {}, true, true, false};
  if (mode == NetworkMode::SystemProxy) {
    if (!owned) return {kNetworkChecking, "系统代理待确认"};
    return {kNetworkUnavailable, "系统代理未接管", "核心仍在运行，系统代理设置未指向本应用"};
  }
  return {kNetworkLocalOnly, "本地代理运行中", "仅供明确使用本地端口的应用"};
}

// The default for ready_to_toggle lets the rows of an enabled route leave it out, so such a route
// can be switched off whatever its verification says.
struct RouteRow {
  std::string_view label;
  std::optional<std::string_view> message = std::nullopt;  // none: the status's own label
  bool active = false;
  bool ready_to_toggle = true;
};

// Which switch the route shows; the first matching row wins within each half.
RouteRow route_row(const domain_route::Status& route) {
  namespace r = routing;
  if (!route.document.enabled) {
    const std::string_view readiness = route.readiness;
    if (readiness == r::kReadinessReady) return {"路由", std::nullopt, false, true};
    if (readiness == r::kReadinessNoProfile) return {"路由", "请先在主窗口选用订阅，再设置路由出口。", false, false};
    if (readiness == r::kReadinessWrongMode) return {"路由", "请先切换为规则模式。", false, false};
    if (readiness == r::kReadinessEmptyDomains) return {"路由", "请在主窗口添加路由域名并保存草稿。", false, false};
    if (readiness == r::kReadinessMissingTarget) return {"路由", "请在主窗口选择有效的路由出口并保存。", false, false};
    return {"路由", "请在主窗口核对路由设置。", false, false};
  }
  const std::string_view verification = route.verification;
  // These results outrank the ingress: a mismatch is reported as not ready even when traffic
  // already enters through TUN.
  if (verification == r::kVerificationChanged || verification == r::kVerificationMismatch ||
      verification == r::kVerificationWrongMode || verification == r::kVerificationUnavailable ||
      verification == r::kVerificationMissingTarget) {
    return {"路由 · 未就绪"};
  }
  const bool verified = verification == r::kVerificationVerified;
  // Only a verified route behind the system proxy or TUN becomes active. A verified one with a
  // LocalOnly ingress gets its own label but stays inactive.
  switch (route.ingress.state) {
    case IngressState::Stopped: return {"路由 · 待启动"};
    case IngressState::Unknown: return {"路由 · 待核对"};
    case IngressState::Unavailable: return {"路由 · 未接管"};
    case IngressState::SystemProxy:
    case IngressState::Tun: return verified ? RouteRow{"路由", std::nullopt, true} : RouteRow{"路由 · 核对中"};
    case IngressState::LocalOnly: return {verified ? "路由 · 本地" : "路由 · 核对中"};
  }
  return {"路由 · 核对中"};
}

// Only a status built for the active profile and revision of `state.json` counts.
bool belongs_to_active(const domain_route::Status& route, const ProxyControlInputs& inputs) {
  return route.profile_id == inputs.active_profile_id && route.profile_revision == inputs.active_revision_id;
}

asio::awaitable<std::optional<domain_route::Status>> read_route_status(Application& app, RouteSource source) {
  if (source != RouteSource::Read) co_return std::nullopt;
  auto reading = read_domain_route_status(app);
  Result<domain_route::Status> read = co_await std::move(reading);
  // A failed read is treated like having no status, so the snapshot is still built, just without
  // its route part.
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

asio::awaitable<std::optional<TunHelperStatus>> read_tun_status(Application& app, RouteSource source) {
  // Without the hook there is nothing to ask, and the builder falls back to its unchecked hint.
  if (source != RouteSource::Read || !app.hooks().tun_admin_status) co_return std::nullopt;
  auto body = [&app] { return tun_admin_status(app.hooks()); };
  auto blocking = app.runtime().run_blocking(std::move(body));
  co_return co_await std::move(blocking);
}

}  // namespace

ProxyRouteStatus proxy_route_status(const domain_route::Status& route) {
  const RouteRow row = route_row(route);
  const domain_route::Document& document = route.document;
  // The intent asks for the opposite of the current flag and carries the revisions it was derived
  // from: an enabled document at revision 12 yields a disable request expecting 12.
  return ProxyRouteStatus{
      .active = row.active,
      .enabled = document.enabled,
      .label = std::string(row.label),
      .message = row.message ? std::string(*row.message) : route.status,
      .ready_to_toggle = row.ready_to_toggle,
      .intent =
          ProxyRouteIntent{
              .enabled = !document.enabled,
              .expected_revision = document.revision,
              .profile_id = route.profile_id,
              .profile_revision = route.profile_revision,
              .confirmed = true,
          },
      .domains = document.draft.domains.size(),
      .target = document.draft.target,
  };
}

ProxyControlSnapshot build_proxy_control_snapshot(const ProxyControlInputs& inputs, std::optional<IngressState> ingress,
                                                  const std::optional<TunHelperStatus>& tun,
                                                  const domain_route::Status* route) {
  const CoreRunState phase = inputs.runtime.phase;
  const ResumePhase resume = inputs.resume_phase;
  const std::optional<bool> owned = inputs.system_proxy_active;
  const NetworkMode mode = inputs.settings.network_mode;
  const bool has_profile = inputs.active_profile_id.has_value() && inputs.active_revision_id.has_value();
  const bool open = inputs.lifecycle_open;

  ProxyControlSnapshot snapshot;
  // Resumption overrides a Running phase, so network_running never sees a core that is still being
  // restored.
  const bool running = phase == CoreRunState::Running && !resuming(resume);
  snapshot.network = network_of(running ? network_running(mode, owned, ingress) : network_not_running(phase, resume, owned));

  // Starting needs known ownership, whichever way it is; switching further down does not, so an
  // unread system proxy disables only the start.
  snapshot.can_start = has_profile && open && !resuming(resume) && idle_or_crashed(phase) && owned.has_value();
  // Deliberately wide: a stopped core with no desired run can still be stopped while the system
  // proxy points to this application.
  snapshot.can_stop = open && (inputs.desired_running || resuming(resume) || resume == ResumePhase::Paused ||
                               !idle_or_crashed(phase) || owned == true);
  snapshot.can_switch = has_profile && open && !resuming(resume) && (idle_or_crashed(phase) || phase == CoreRunState::Running);

  if (tun) {
    snapshot.tun_supported = tun->supported;
    snapshot.tun_hint = tun->message;
  } else {
    snapshot.tun_supported = true;
    snapshot.tun_hint = std::string(kTunHintUnchecked);
  }
  if (route != nullptr) snapshot.route = proxy_route_status(*route);
  snapshot.configured_mode = mode;
  return snapshot;
}

asio::awaitable<ProxyControlSnapshot> read_proxy_control_snapshot(Application& app, RouteSource source,
                                                                 std::optional<domain_route::Status> provided) {
  using namespace asio::experimental::awaitable_operators;
  SystemProxyActiveRead owned = [&app]() -> Result<bool> {
    const SystemProxyStatus status = TRY(proxy::system_proxy_snapshot_status(app.system_proxy_host()));
    return status.active;
  };
  // The three reads run concurrently and the coroutine continues once all have finished; for a
  // Provided source the last two return empty at once.
  auto [read, tun, route] = co_await (guarded_proxy_control_inputs(app, std::move(owned)) &&
                                      read_tun_status(app, source) && read_route_status(app, source));
  if (!read) co_return fallback_proxy_control_snapshot();
  if (source == RouteSource::Provided) route = std::move(provided);
  // Dropped before the ingress is chosen, so a status for another profile or revision cannot
  // supply one.
  if (route && !belongs_to_active(*route, *read)) route.reset();

  // Without a domain-route status, only a TUN core names an ingress, by its own check.
  std::optional<IngressState> ingress;
  if (route) {
    ingress = route->ingress.state;
  } else if (read->settings.network_mode == NetworkMode::Tun && read->runtime.phase == CoreRunState::Running) {
    auto checking = check_route_ingress(app, read->settings, true, kSnapshotIngressBounds);
    const IngressStatus checked = co_await std::move(checking);
    ingress = checked.state;
  }

  // This comes after the other waits, so a settings change or core restart during the route or
  // ingress check is caught as well.
  auto rechecking = guarded_proxy_control_recheck(app, expectation_of(*read));
  const ReadOutcome<bool> unchanged = co_await std::move(rechecking);
  if (!unchanged || !*unchanged) co_return fallback_proxy_control_snapshot();

  ProxyControlSnapshot snapshot = build_proxy_control_snapshot(*read, ingress, tun, route ? &*route : nullptr);
  // No TUN status was read for this source, so the builder's placeholder fields are replaced by
  // those already published.
  if (source == RouteSource::Provided) {
    const ProxyControlSnapshot published = app.proxy_control().stored();
    snapshot.tun_supported = published.tun_supported;
    snapshot.tun_hint = published.tun_hint;
  }
  co_return snapshot;
}

asio::awaitable<ProxyControlSnapshot> publish_proxy_control_snapshot(Application& app) {
  ProxyControlService& service = app.proxy_control();
  // The hold must stay a named local: it lives in the coroutine frame and keeps the permit across
  // the waits until return.
  const auto publishing = service.refresh_lock().try_take();
  if (!publishing) co_return service.stored();
  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Captured anew before each read. If 5 is captured and an operation raises the serial to 6,
    // the commit is refused; the second try captures the current serial, or gives up if the
    // operation is still busy.
    const auto captured = service.idle_serial();
    if (!captured) co_return service.stored();
    auto reading = read_proxy_control_snapshot(app, RouteSource::Read);
    ProxyControlSnapshot fresh = co_await std::move(reading);
    if (auto stored = service.commit_refreshed(*captured, std::move(fresh))) {
      // Sends the copy the commit returned, not `fresh`, because only the former has the new
      // serial and the carried-over detail.
      app.shell().emit(events::kProxyControlState, to_json_value(*stored));
      co_return std::move(*stored);
    }
  }
  co_return service.stored();
}

asio::awaitable<void> proxy_state_refresh_task(Application& app) {
  auto publishing = publish_proxy_control_snapshot(app);
  (void)co_await std::move(publishing);
}

}  // namespace brimvale::app
