// The pure parts of proxy control: the snapshot built from what was read, the service's numbering
// and its failed-stop marker, and the plans of a start or switch with the checks of their outcome.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/proxy_control_action.h"
#include "app/proxy_control_service.h"
#include "app/proxy_control_snapshot.h"
#include "records/command_error.h"
#include "routing/domain_route_status.h"

namespace brimvale::app {
namespace {

// Drives the decision parts of proxy control with hand-built values, without launching a core.
// Inputs become a snapshot, the service numbers and keeps snapshots as operations begin, finish or
// are refreshed, and a requested action becomes a plan, its steps and a check that a later
// snapshot must pass. Most of this is laid out as tables whose rows pair inputs with the expected
// result. The helper here returns inputs with a profile, a revision and an open lifecycle, so a
// test alters just the field it is about.
ProxyControlInputs inputs_of(CoreRunState phase, NetworkMode mode, std::optional<bool> owned,
                             ResumePhase resume = ResumePhase::Idle) {
  ProxyControlInputs inputs;
  inputs.settings.network_mode = mode;
  inputs.runtime.phase = phase;
  inputs.active_profile_id = Uuid::parse("5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f").value();
  inputs.active_revision_id = Uuid::parse("6e2d0c9f-3a5b-4d4c-9e8f-7b6c5d4e3f20").value();
  inputs.lifecycle_open = true;
  inputs.system_proxy_active = owned;
  inputs.resume_phase = resume;
  return inputs;
}

using P = CoreRunState;
using M = NetworkMode;
using R = ResumePhase;

// The first five members are the inputs and the rest the expected network part; the two flags
// default to false, so a row names them only when one is true.
struct NetworkCase {
  P phase;
  M mode;
  // Empty means the system proxy could not be read, which is kept apart from false, a reading that
  // it is not ours.
  std::optional<bool> owned;
  R resume;
  std::optional<IngressState> ingress;
  std::string state;
  std::string label;
  std::string message;
  bool active = false;
  bool system_proxy_active = false;
};

TEST(ProxyControlSnapshotBuilder, NetworkPartFollowsPhaseResumptionOwnershipModeAndIngress) {
  // The rows fix which input wins. A pending resumption hides a running core, and a TUN ingress
  // outranks the configured mode. With the core stopped, ownership decides: false is closed,
  // unknown is checking and true is an error. With it running in manual mode, ownership true still
  // reads as system_proxy.
  const std::vector<NetworkCase> cases = {
      {P::Running, M::Manual, false, R::Pending, std::nullopt, "checking", "正在恢复代理", ""},
      {P::Starting, M::Manual, false, R::Idle, std::nullopt, "checking", "正在开启代理", ""},
      {P::Stopping, M::Manual, false, R::Idle, std::nullopt, "checking", "正在关闭代理", ""},
      {P::Crashed, M::Manual, false, R::Idle, std::nullopt, "error", "代理异常退出", "请查看应用日志或重试启动"},
      {P::Recovering, M::Manual, false, R::Idle, std::nullopt, "checking", "正在恢复代理", ""},
      {P::Stopped, M::SystemProxy, false, R::Idle, std::nullopt, "closed", "已关闭", ""},
      {P::Uninitialized, M::Manual, std::nullopt, R::Idle, std::nullopt, "checking", "关闭状态待确认", "尚未读到系统代理状态"},
      {P::Stopped, M::Manual, true, R::Idle, std::nullopt, "error", "关闭未完成", "核心已停止，系统代理仍指向本应用"},
      {P::Running, M::Manual, false, R::Restored, IngressState::Tun, "tun", "TUN 运行中", "", true},
      {P::Running, M::Tun, false, R::Idle, std::nullopt, "checking", "TUN 接管待确认", ""},
      {P::Running, M::Tun, true, R::Idle, IngressState::LocalOnly, "unavailable", "TUN 尚未接管", ""},
      {P::Running, M::Manual, true, R::Idle, std::nullopt, "system_proxy", "系统代理运行中", "", true, true},
      {P::Running, M::SystemProxy, std::nullopt, R::Idle, std::nullopt, "checking", "系统代理待确认", ""},
      {P::Running, M::SystemProxy, false, R::Idle, std::nullopt, "unavailable", "系统代理未接管",
       "核心仍在运行，系统代理设置未指向本应用"},
      {P::Running, M::Manual, std::nullopt, R::Paused, std::nullopt, "local_only", "本地代理运行中",
       "仅供明确使用本地端口的应用"},
  };
  for (const NetworkCase& c : cases) {
    const ProxyControlSnapshot built =
        build_proxy_control_snapshot(inputs_of(c.phase, c.mode, c.owned, c.resume), c.ingress, std::nullopt);
    SCOPED_TRACE(c.label);
    EXPECT_EQ(built.network.state, c.state);
    EXPECT_EQ(built.network.label, c.label);
    EXPECT_EQ(built.network.message, c.message);
    // Running is not the same as active: the local_only row has a running core but expects false,
    // since nothing has been taken over.
    EXPECT_EQ(built.network.active, c.active);
    // This flag is no copy of ownership: the stopped row and the TUN row with local ingress both
    // own the proxy and still expect false.
    EXPECT_EQ(built.network.system_proxy_active, c.system_proxy_active);
    // The flag follows the measured ingress, not the configured mode; an empty ingress compares
    // unequal to Tun, so TUN mode without a reading gives false.
    EXPECT_EQ(built.network.tun_active, c.ingress == IngressState::Tun);
    EXPECT_EQ(built.configured_mode, c.mode);
  }
}

TEST(ProxyControlSnapshotBuilder, ButtonsFollowProfileLifecycleResumptionPhaseAndOwnership) {
  struct Case {
    std::string name;
    ProxyControlInputs inputs;
    bool can_start;
    bool can_stop;
    bool can_switch;
  };
  ProxyControlInputs no_profile = inputs_of(P::Running, M::Manual, false);
  // The profile id stays set, so the row shows that a profile without an active revision is not
  // enough to start or switch.
  no_profile.active_revision_id.reset();
  ProxyControlInputs closing = inputs_of(P::Stopped, M::Manual, false);
  closing.lifecycle_open = false;
  ProxyControlInputs wanted = inputs_of(P::Stopped, M::Manual, false);
  // The core is stopped but the stored intent still asks for a run, so stopping stays available as
  // a way to withdraw that intent, next to starting.
  wanted.desired_running = true;
  // Starting needs ownership to be known, while switching does not: the unknown row allows only
  // the switch. Stopping is offered as long as something is left to undo, be it a running or
  // starting core, a proxy still owned, a resumption or a run intent, but a closing lifecycle
  // turns off all three.
  const std::vector<Case> cases = {
      {"stopped and free", inputs_of(P::Stopped, M::Manual, false), true, false, true},
      {"ownership unknown", inputs_of(P::Stopped, M::Manual, std::nullopt), false, false, true},
      {"stopped but still owned", inputs_of(P::Stopped, M::Manual, true), true, true, true},
      {"crashed", inputs_of(P::Crashed, M::Manual, false), true, false, true},
      {"running", inputs_of(P::Running, M::Manual, false), false, true, true},
      {"starting", inputs_of(P::Starting, M::Manual, false), false, true, false},
      {"no active revision", no_profile, false, true, false},
      {"lifecycle closing", closing, false, false, false},
      {"resumption pending", inputs_of(P::Stopped, M::Manual, false, R::Pending), false, true, false},
      {"resumption paused", inputs_of(P::Stopped, M::Manual, false, R::Paused), true, true, true},
      {"run desired", wanted, true, true, true},
  };
  for (const Case& c : cases) {
    const ProxyControlSnapshot built = build_proxy_control_snapshot(c.inputs, std::nullopt, std::nullopt);
    EXPECT_EQ(built.can_start, c.can_start) << c.name;
    EXPECT_EQ(built.can_stop, c.can_stop) << c.name;
    EXPECT_EQ(built.can_switch, c.can_switch) << c.name;
  }
}

TEST(ProxyControlSnapshotBuilder, TunFieldsComeFromTheHelperStatusOrSayTheyAreStillToBeChecked) {
  const ProxyControlInputs inputs = inputs_of(P::Stopped, M::Manual, false);
  // Without a helper status TUN counts as supported and the hint says it is still to be checked,
  // so a missing answer is not shown as a refusal.
  const ProxyControlSnapshot unknown = build_proxy_control_snapshot(inputs, std::nullopt, std::nullopt);
  EXPECT_TRUE(unknown.tun_supported);
  EXPECT_EQ(unknown.tun_hint, "TUN 权限与接管状态待核对");
  EXPECT_FALSE(unknown.route.has_value());

  TunHelperStatus status;
  status.supported = false;
  status.message = "不支持";
  const ProxyControlSnapshot known = build_proxy_control_snapshot(inputs, std::nullopt, status);
  EXPECT_FALSE(known.tun_supported);
  EXPECT_EQ(known.tun_hint, "不支持");
  // The builder leaves the serial at zero and busy empty; numbering belongs to the service that
  // stores the snapshot.
  EXPECT_EQ(known.serial, 0U);
  EXPECT_FALSE(known.busy.has_value());
}

CommandError command_failure(std::string title, std::string description) {
  CommandError error;
  error.user_message.title = std::move(title);
  error.user_message.description = std::move(description);
  return error;
}

// Sets just the state and its label and leaves the rest at its defaults, so a test that needs a
// configured mode or a button must set it itself.
ProxyControlSnapshot fresh_with(std::string_view state, std::string_view label) {
  ProxyControlSnapshot snapshot;
  snapshot.network.state = std::string(state);
  snapshot.network.label = std::string(label);
  return snapshot;
}

TEST(ProxyControlServiceBookkeeping, OperationsNumberTheSnapshotAndCountWhatFinished) {
  ProxyControlService service;
  // A new service already holds a snapshot, the fallback, so there is something to show before the
  // first read.
  EXPECT_EQ(service.stored(), fallback_proxy_control_snapshot());

  const ProxyControlSnapshot busy = service.begin_operation(kBusyStarting);
  EXPECT_EQ(busy.serial, 1U);
  EXPECT_EQ(busy.busy, "starting");
  EXPECT_FALSE(service.idle_serial().has_value()) << "nothing is refreshed while busy";
  // The serial matches the stored one here, so it is the running operation that makes the commit
  // fail.
  EXPECT_FALSE(service.commit_refreshed(1, fresh_with("closed", "已关闭")));

  const CommandError failed = command_failure("代理服务尚未就绪", "本次未完成开启，请重试或查看详情。");
  // The fresh snapshot supplies the network part, while the service adds the serial, the count and
  // the detail. A failed start counts as completed all the same.
  const ProxyControlSnapshot finished = service.finish_operation(fresh_with("closed", "已关闭"), kBusyStarting, &failed);
  EXPECT_EQ(finished.serial, 2U);
  EXPECT_EQ(finished.completed, 1U);
  EXPECT_FALSE(finished.busy.has_value());
  // The detail is the error's title and description joined by a full-width colon.
  EXPECT_EQ(finished.detail, "代理服务尚未就绪：本次未完成开启，请重试或查看详情。");
  EXPECT_EQ(finished.network.state, "closed") << "only a failed stop is marked";

  (void)service.begin_operation(kBusyRefreshing);
  const ProxyControlSnapshot refreshed = service.finish_operation(fresh_with("closed", "已关闭"), kBusyRefreshing, nullptr);
  // The refresh uses two numbers like any other operation: 3 when it begins and 4 when it
  // finishes.
  EXPECT_EQ(refreshed.serial, 4U);
  EXPECT_EQ(refreshed.completed, 1U) << "a refresh is not counted";
  EXPECT_EQ(refreshed.detail, "") << "the detail is emptied when an operation begins";

  EXPECT_FALSE(service.commit_refreshed(3, fresh_with("closed", "已关闭"))) << "a stale serial stores nothing";
  // A commit names the serial its reading was based on. It is accepted only while that is still
  // the stored one, and it then takes the next number, so 4 becomes 5.
  const auto committed = service.commit_refreshed(4, fresh_with("local_only", "本地代理运行中"));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->serial, 5U);
  EXPECT_EQ(committed->completed, 1U);
}

TEST(ProxyControlServiceBookkeeping, AFailedStopStaysInViewUntilARefreshReadsClosed) {
  ProxyControlService service;
  (void)service.begin_operation(kBusyStopping);
  ProxyControlSnapshot fresh = fresh_with("local_only", "本地代理运行中");
  // Set to false so that the true expected below can only come from the failed-stop marker.
  fresh.can_stop = false;
  const CommandError failed = command_failure("代理服务操作未完成", "请重试或查看详情。");
  const ProxyControlSnapshot stopped = service.finish_operation(fresh, kBusyStopping, &failed);
  EXPECT_EQ(stopped.network.state, "error");
  EXPECT_EQ(stopped.network.label, "关闭未完成");
  // The marker replaces the fresh label and puts the error text in the message, so the reading of
  // a still running local proxy does not hide the failure.
  EXPECT_EQ(stopped.network.message, "代理服务操作未完成：请重试或查看详情。");
  EXPECT_TRUE(stopped.can_stop);

  // This refresh brings the same local_only reading, which does not prove the stop happened, so
  // the marker is laid over it again and the detail is kept.
  const auto still = service.commit_refreshed(stopped.serial, fresh_with("local_only", "本地代理运行中"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->network.label, "关闭未完成");
  EXPECT_TRUE(still->can_stop);
  EXPECT_EQ(still->detail, stopped.detail);

  // A closed reading shows that the stop has taken effect after all, and this is what removes the
  // marker.
  const auto cleared = service.commit_refreshed(still->serial, fresh_with("closed", "已关闭"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->network.label, "已关闭");
  EXPECT_EQ(cleared->detail, "") << "the marker goes with its text";
}

TEST(ProxyControlServicePermits, AreTriedAndFreedWhenTheHoldEnds) {
  ProxyControlService service;
  {
    // The permit lives as long as this object, and a second try fails at once instead of waiting
    // for it.
    auto held = service.operation_lock().try_take();
    ASSERT_TRUE(held);
    EXPECT_FALSE(service.operation_lock().try_take());
    // The permit taken here is a temporary, given back at the end of the statement.
    EXPECT_TRUE(service.refresh_lock().try_take()) << "the two permits are separate";
  }
  EXPECT_TRUE(service.operation_lock().try_take());
}

using K = ActionPlan::Kind;

// One request with the plan, the steps and the check it must lead to. An empty requested mode
// stands for a start that names none and uses the configured one.
struct PlanCase {
  std::string name;
  bool switching;
  std::optional<M> requested;
  M configured;
  P phase;
  bool proxy_active;
  ActionPlan plan;
  std::vector<NetworkStep> steps;
  OutcomeCheck check;
};

TEST(ProxyControlPlans, StartsAndSwitchesBecomeTheirSteps) {
  using S = NetworkStep;
  using SK = NetworkStep::Kind;
  using C = OutcomeCheck::Kind;
  // In these rows the last member of the plan is true exactly where the steps contain StartCore.
  // SetMode is dropped when the mode is already configured, as in the last row, but a live switch
  // to an inactive system proxy keeps it although the mode is the same. For the restart into TUN,
  // CheckTun comes before StopCore, while the old core is still running. Switching to manual while
  // idle launches nothing, so its check asks for the configured mode, not an active one.
  const std::vector<PlanCase> cases = {
      {"start while running", false, std::nullopt, M::Manual, P::Running, false, {K::Keep, M::Manual, false}, {},
       {C::ModeActive, M::Manual}},
      {"start stopped in another mode", false, M::SystemProxy, M::Manual, P::Stopped, false,
       {K::Launch, M::SystemProxy, true}, {S{SK::SetMode, M::SystemProxy}, S{SK::StartCore}},
       {C::ModeActive, M::SystemProxy}},
      {"switch to the mode in force", true, M::Manual, M::Manual, P::Running, false, {K::Keep, M::Manual, false}, {},
       {C::ModeActive, M::Manual}},
      {"switch to an inactive system proxy", true, M::SystemProxy, M::SystemProxy, P::Running, false,
       {K::LiveSwitch, M::SystemProxy, false}, {S{SK::SetMode, M::SystemProxy}}, {C::ModeActive, M::SystemProxy}},
      {"switch to an active system proxy", true, M::SystemProxy, M::SystemProxy, P::Running, true,
       {K::Keep, M::SystemProxy, false}, {}, {C::ModeActive, M::SystemProxy}},
      {"switch manual to tun while running", true, M::Tun, M::Manual, P::Running, false, {K::Restart, M::Tun, true},
       {S{SK::CheckTun}, S{SK::StopCore}, S{SK::SetMode, M::Tun}, S{SK::StartCore}}, {C::ModeActive, M::Tun}},
      {"switch to manual while idle", true, M::Manual, M::SystemProxy, P::Crashed, false, {K::Launch, M::Manual, false},
       {S{SK::SetMode, M::Manual}}, {C::ModeConfigured, M::Manual}},
      {"switch to the configured system proxy while idle", true, M::SystemProxy, M::SystemProxy, P::Stopped, false,
       {K::Launch, M::SystemProxy, true}, {S{SK::StartCore}}, {C::ModeActive, M::SystemProxy}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_proxy_action(c.switching, c.requested, c.configured, c.phase, c.proxy_active);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, c.plan);
    // Steps and check are derived from the configured mode and the plan just returned, so a wrong
    // plan shows up in all three comparisons.
    EXPECT_EQ(plan_network_steps(c.configured, *plan), c.steps);
    EXPECT_EQ(outcome_check_of(c.configured, *plan), c.check);
  }
}

TEST(ProxyControlPlans, ACoreChangingStateRefusesEveryStartAndSwitch) {
  for (const P phase : {P::Validating, P::Starting, P::Stopping, P::Recovering}) {
    for (const bool switching : {false, true}) {
      // Manual is both requested and configured, a request that would need no steps with a running
      // core, and it is still refused: the phase is judged first.
      const auto plan = plan_proxy_action(switching, M::Manual, M::Manual, phase, false);
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().kind, AppError::Kind::Conflict);
      EXPECT_EQ(plan.error().text, "代理正在执行另一项操作，请等待结果。");
    }
  }
}

TEST(ProxyControlPlans, OutcomeChecksReadTheFreshSnapshot) {
  using C = OutcomeCheck::Kind;
  ProxyControlSnapshot local = fresh_with("local_only", "本地代理运行中");
  // ModeConfigured reads this field, whereas ModeActive goes by the network part, so the snapshot
  // needs both to pass the two manual checks.
  local.configured_mode = M::Manual;
  ProxyControlSnapshot system = fresh_with("system_proxy", "系统代理运行中");
  system.network.system_proxy_active = true;
  const ProxyControlSnapshot checking = fallback_proxy_control_snapshot();
  const ProxyControlSnapshot closed = fresh_with("closed", "已关闭");

  EXPECT_TRUE(verify_action_outcome({C::AfterRefresh}, local));
  // The fallback still says checking, which does not count as a result, so only the Unchecked kind
  // accepts it.
  EXPECT_FALSE(verify_action_outcome({C::AfterRefresh}, checking));
  EXPECT_TRUE(verify_action_outcome({C::Unchecked}, checking));
  EXPECT_TRUE(verify_action_outcome({C::ModeActive, M::Manual}, local));
  // A running core is not enough for manual mode: while the system proxy is still taken over, the
  // switch back has not been completed.
  EXPECT_FALSE(verify_action_outcome({C::ModeActive, M::Manual}, system));
  EXPECT_TRUE(verify_action_outcome({C::ModeActive, M::SystemProxy}, system));
  EXPECT_FALSE(verify_action_outcome({C::ModeActive, M::Tun}, system));
  EXPECT_TRUE(verify_action_outcome({C::ModeConfigured, M::Manual}, local));
  EXPECT_FALSE(verify_action_outcome({C::ModeConfigured, M::Manual}, checking)) << "the fallback names no mode";
  EXPECT_TRUE(verify_action_outcome({C::Stopped}, closed));
  EXPECT_FALSE(verify_action_outcome({C::Stopped}, local));
}

// The first four members describe a route status and the others the part built from it.
struct RouteCase {
  bool enabled;
  std::string readiness;
  std::string verification;
  IngressState ingress;
  std::string label;
  std::string message;  // empty: the status's own label
  bool active;
  bool ready_to_toggle;
};

// The route's switch takes its texts from the status's own words and ingress, not the snapshot's.
TEST(ProxyControlSnapshotBuilder, TheRoutePartFollowsTheRouteStatusAndTogglesItsSwitch) {
  using I = IngressState;
  // With the route off, readiness alone picks the message and whether the switch may be used. With
  // it on, verification and ingress pick the label: verified over TUN or the system proxy is
  // active, verified over the local port is only local, and pending reads the same for both
  // ingress kinds.
  const std::vector<RouteCase> cases = {
      {false, "ready", "off", I::Stopped, "路由", "", false, true},
      {false, "no_profile", "off", I::Stopped, "路由", "请先在主窗口选用订阅，再设置路由出口。", false, false},
      {false, "wrong_mode", "off", I::LocalOnly, "路由", "请先切换为规则模式。", false, false},
      {false, "empty_domains", "off", I::LocalOnly, "路由", "请在主窗口添加路由域名并保存草稿。", false, false},
      {false, "missing_target", "off", I::Tun, "路由", "请在主窗口选择有效的路由出口并保存。", false, false},
      {false, "other", "off", I::Tun, "路由", "请在主窗口核对路由设置。", false, false},
      {true, "ready", "changed", I::Tun, "路由 · 未就绪", "", false, true},
      {true, "ready", "mismatch", I::SystemProxy, "路由 · 未就绪", "", false, true},
      {true, "ready", "missing_target", I::Stopped, "路由 · 未就绪", "", false, true},
      {true, "ready", "waiting_core", I::Stopped, "路由 · 待启动", "", false, true},
      {true, "ready", "verified", I::Unknown, "路由 · 待核对", "", false, true},
      {true, "ready", "verified", I::Unavailable, "路由 · 未接管", "", false, true},
      {true, "ready", "verified", I::Tun, "路由", "", true, true},
      {true, "ready", "verified", I::SystemProxy, "路由", "", true, true},
      {true, "ready", "verified", I::LocalOnly, "路由 · 本地", "", false, true},
      {true, "ready", "pending", I::SystemProxy, "路由 · 核对中", "", false, true},
      {true, "ready", "pending", I::LocalOnly, "路由 · 核对中", "", false, true},
  };
  const Uuid profile = Uuid::parse("5d1c9b8e-2f4a-4c3b-8d7e-6a5b4c3d2e1f").value();
  for (const RouteCase& c : cases) {
    domain_route::Status route;
    route.document = default_domain_route_document();
    // A number that is not a default, so the intent below must have copied it from the document.
    route.document.revision = 7;
    route.document.enabled = c.enabled;
    route.document.draft.target = "AI";
    route.profile_id = profile;
    route.readiness = c.readiness;
    route.verification = c.verification;
    route.ingress = IngressStatus{c.ingress, "入口"};
    // Rows with an empty message expect this text back, so it is made from the same verification
    // and ingress as the row.
    route.status = routing::domain_route_status_label(c.verification, route.ingress);
    const ProxyRouteStatus part = proxy_route_status(route);
    const std::string where = c.readiness + "/" + c.verification;
    EXPECT_EQ(part.label, c.label) << where;
    EXPECT_EQ(part.message, c.message.empty() ? route.status : c.message) << where;
    EXPECT_EQ(part.active, c.active) << where;
    EXPECT_EQ(part.ready_to_toggle, c.ready_to_toggle) << where;
    EXPECT_EQ(part.enabled, c.enabled) << where;
    // The intent holds the opposite of the current switch, along with the revision and profile it
    // was built from: with the route on it asks for off at revision 7.
    EXPECT_EQ(part.intent, (ProxyRouteIntent{!c.enabled, 7, profile, std::nullopt, true})) << where;
    // The draft's domains are not touched here, so the 12 are those of the default document.
    EXPECT_EQ(part.domains, 12U) << where;
    EXPECT_EQ(part.target, "AI") << where;
  }
}

TEST(ProxyControlSnapshotBuilder, TheNetworkPartOfARouteSnapshotUsesTheIngressItWasGiven) {
  domain_route::Status route;
  route.document = default_domain_route_document();
  // The route says TUN while the builder is handed LocalOnly, so the two sources disagree and the
  // expected local_only shows which one the network part reads.
  route.ingress = IngressStatus{IngressState::Tun, "入口"};
  const ProxyControlSnapshot built =
      build_proxy_control_snapshot(inputs_of(P::Running, M::Manual, false), IngressState::LocalOnly, std::nullopt, &route);
  EXPECT_EQ(built.network.state, "local_only");
  ASSERT_TRUE(built.route.has_value());
  EXPECT_EQ(built.route->label, "路由");
  EXPECT_FALSE(build_proxy_control_snapshot(inputs_of(P::Running, M::Manual, false), std::nullopt, std::nullopt)
                   .route.has_value());
}

}  // namespace
}  // namespace brimvale::app
