// Proxy control: what the page says about the proxy, which global controls may be used, how a
// start, stop, switch or refresh goes to the native proxy control and how the page settles after
// it; the routing mode of the active profile, session resumption and the overview view.

import { describeError, runAction, toUserMessage } from "../frame/errors.js";
import { lifecycleGate } from "../frame/gate.js";
import { coreStateLabel, networkModeLabel } from "../frame/formats.js";
import { nativeApi } from "../frame/native_api.js";
import { refreshBase, refreshHooks, refreshRuntime, runtimeReadIssue } from "../frame/refresh.js";
import { holdRoomBeforeNotice, navigateTo, renderShell, shellHooks } from "../frame/shell.js";
import {
  busy, controlInProgress, pageBusy, pageState, proxyControl, raiseControlRevision,
} from "../frame/state.js";
import { themeController } from "../frame/theme.js";
import { showToast } from "../frame/toast.js";
import { registerView, renderView } from "../frame/views.js";
import { revealHooks } from "../i18n/locale_setup.js";
import { formatMessage, setLiveText, setText, setTextOr, setTranslatedAttribute, setTranslatedLines, translateText } from "../i18n/runtime.js";
import { startHooks } from "../page.js";
import { feedbackActions, feedbackPanel, readConnectionFeedback, renderGlobalTraffic } from "./feedback_panel.js";
import { addressHtml, attr, byId, mountSection, setDisabled, t, toggleHidden } from "./markup.js";

// ---- the status view ----

const ACTIVITY_LABELS = {
  starting: "正在开启代理",
  stopping: "正在关闭代理",
  switching: "正在切换网络",
  restoring: "正在恢复代理",
  working: "正在处理代理",
  refreshing: "正在刷新状态",
  routing: "正在应用路由",
};
const STARTING_PHASES = new Set(["validating", "starting", "stopping", "recovering"]);
// Every label the status can show (a control snapshot's rows give the same ones) and the text before
// the first reading: the header holds the room of the widest, so that no state moves its controls.
export const STATUS_LABELS = [
  "正在读取", ...Object.values(ACTIVITY_LABELS), "关闭未完成", "状态待确认", "代理异常退出", "关闭状态待确认", "已关闭",
  "TUN 运行中", "系统代理待确认", "系统代理运行中", "系统代理未接管", "TUN 接管待确认", "TUN 尚未接管", "本地代理运行中",
];
const REFRESH_TEXT = "刷新";
const REFRESHING_TEXT = "正在刷新…";

function statusRecord(state, label, message = "") {
  return {
    state,
    label,
    message,
    active: state === "system_proxy" || state === "tun",
    systemProxyActive: state === "system_proxy",
    tunActive: state === "tun",
  };
}

// The status from its inputs; the first row that matches decides.
export function statusViewOf({ activity, stopIssue, verified, statusReadIssue, runtime, systemProxy, networkMode, ingress }) {
  if (activity) return statusRecord("checking", ACTIVITY_LABELS[activity] ?? ACTIVITY_LABELS.working);
  if (stopIssue) return statusRecord("error", "关闭未完成", stopIssue);
  if (verified) return verified;
  if (statusReadIssue || !runtime) return statusRecord("checking", "状态待确认", statusReadIssue || "正在读取代理状态");
  const phase = runtime.phase;
  if (STARTING_PHASES.has(phase)) {
    const label = phase === "stopping" ? "正在关闭代理" : phase === "recovering" ? "正在恢复代理" : "正在开启代理";
    return statusRecord("checking", label);
  }
  if (phase === "crashed") return statusRecord("error", "代理异常退出", runtime.lastError || runtime.message || "");
  const proxyRead = systemProxy !== null && systemProxy !== undefined;
  const proxyActive = systemProxy?.active === true;
  if (phase !== "running") {
    if (!proxyRead) return statusRecord("checking", "关闭状态待确认", "尚未读到系统代理状态");
    if (proxyActive) return statusRecord("error", "关闭未完成", "核心已停止，系统代理仍指向本应用，请重试停止或查看日志");
    return statusRecord("closed", "已关闭");
  }
  if (ingress?.state === "tun") return statusRecord("tun", "TUN 运行中", ingress.message ?? "");
  if (networkMode === "system_proxy") {
    if (!proxyRead) return statusRecord("checking", "系统代理待确认");
    if (proxyActive) return statusRecord("system_proxy", "系统代理运行中");
    return statusRecord("unavailable", "系统代理未接管", "核心仍在运行，系统代理设置未指向本应用");
  }
  if (networkMode === "tun") {
    if (!ingress || ingress.state === "unknown" || ingress.state === "stopped") {
      return statusRecord("checking", "TUN 接管待确认", ingress?.message ?? "");
    }
    return statusRecord("unavailable", "TUN 尚未接管", ingress.message ?? "");
  }
  if (proxyActive) return statusRecord("system_proxy", "系统代理运行中");
  return statusRecord("local_only", "本地代理运行中", "高级 Manual 模式，仅向明确使用本地端口的应用提供代理");
}

function currentActivity() {
  const snapshot = proxyControl.snapshot;
  if (snapshot && snapshot.busy != null) return snapshot.busy;
  if (busy.networkSwitchBusy) return "switching";
  if (busy.proxyActionBusy) return proxyControl.activity ?? "working";
  if (resumeView().busy) return "restoring";
  return null;
}

export function proxyStatusView() {
  const snapshot = proxyControl.snapshot;
  const verified = snapshot && snapshot.serial > proxyControl.verifiedFloor ? snapshot.network : null;
  return statusViewOf({
    activity: currentActivity(),
    stopIssue: proxyControl.stopIssue,
    verified,
    statusReadIssue: runtimeReadIssue.text,
    runtime: pageState.runtime,
    systemProxy: pageState.systemProxy,
    networkMode: pageState.settings?.networkMode,
    ingress: pageState.routeIngress ?? null,
  });
}

// ---- snapshots ----

function renderControl() {
  renderShell();
  renderView("overview");
}

export function acceptControlSnapshot(snapshot) {
  if (!snapshot || typeof snapshot !== "object") return;
  const previous = proxyControl.snapshot;
  if (previous && !(snapshot.serial > previous.serial)) return;
  proxyControl.snapshot = snapshot;
  if (snapshot.network?.state === "closed" && snapshot.busy == null) proxyControl.stopIssue = "";
  const completed = !pageBusy() && snapshot.completed > (previous?.completed ?? 0);
  const becameBusy = snapshot.busy != null && (previous === null || previous.busy == null) && snapshot.busy !== "refreshing";
  if (!pageBusy() && (completed || becameBusy)) {
    proxyControl.stopIssue = "";
    raiseControlRevision();
    refreshHooks.dropRoutePending?.();
  }
  renderControl();
  if (completed) {
    refreshBase();
    readSessionResume(true);
  }
}

export function readControlSnapshot() {
  return nativeApi.proxyControlStatus().then(acceptControlSnapshot, () => {});
}

// A runtime refresh that finds the held snapshot contradicted by its own reads takes that snapshot
// out of the status.
export function applyVerifiedFloor({ heldSnapshot, runtime, systemProxy }) {
  const held = proxyControl.snapshot;
  if (!heldSnapshot || !held || held.serial !== heldSnapshot.serial) return;
  const network = held.network ?? {};
  const stoppedUnderIt = (network.active || network.state === "local_only") && runtime?.phase !== "running";
  const proxyLeft = network.systemProxyActive && systemProxy?.active !== true;
  if ((stoppedUnderIt || proxyLeft) && held.serial > proxyControl.verifiedFloor) proxyControl.verifiedFloor = held.serial;
}

// ---- actions ----

const ACTIVITY_OF = { start: "starting", stop: "stopping", refresh: "refreshing", switch: "switching" };
const AFTER_ACTION_MESSAGE = {
  title: "操作后状态待确认",
  description: "网络接管状态已变化，请刷新核对。本次未自动重启代理。",
  action: "refresh",
  details: "",
};

function renderAfterControlChange() {
  raiseControlRevision();
  refreshHooks.dropRoutePending?.();
  renderControl();
  themeController.refresh();
}

export async function runProxyAction(request) {
  if (controlInProgress()) return;
  const { action } = request;
  feedbackPanel.clearIssue();
  proxyControl.stopIssue = "";
  if (action === "switch") busy.networkSwitchBusy = true;
  busy.proxyActionBusy = true;
  proxyControl.activity = ACTIVITY_OF[action] ?? null;
  renderAfterControlChange();

  let message = null;
  let result = null;
  try {
    result = await nativeApi.proxyControlAction(request);
    acceptControlSnapshot(result);
  } catch (error) {
    message = toUserMessage(error);
    if (action === "stop" && proxyControl.snapshot?.network?.label === "关闭未完成") {
      proxyControl.stopIssue = describeError(error);
    }
  }
  try {
    pageState.settings = await nativeApi.settings().catch(() => pageState.settings);
    await refreshRuntime(true);
    await readConnectionFeedback();
    const network = result?.network;
    const lost = pageState.runtime?.phase !== "running" || (network?.systemProxyActive && pageState.systemProxy?.active !== true);
    if (action !== "refresh" && network?.active && lost && !message) message = AFTER_ACTION_MESSAGE;
  } catch (error) {
    message ??= toUserMessage(error);
  }

  busy.proxyActionBusy = false;
  busy.networkSwitchBusy = false;
  proxyControl.activity = null;
  renderAfterControlChange();
  if (message) {
    feedbackPanel.showError({ userMessage: message });
    if (message.action === "profiles") navigateTo("profiles");
  }
  refreshHooks.refreshDomainRoute?.(true);
  readSessionResume(true);
  refreshBase();
}

export const startProxy = (mode) => runProxyAction(mode === "previous" ? { action: "start" } : { action: "start", mode });
export const stopProxy = () => runProxyAction({ action: "stop" });
export const switchNetworkMode = (mode) => runProxyAction({ action: "switch", mode });

const settingsAndProfileKnown = () => Boolean(pageState.settings) && Boolean(pageState.activeProfile?.profile);

export function toggleNetworkMode(mode) {
  if (!settingsAndProfileKnown()) return undefined;
  const view = proxyStatusView();
  const on = mode === "tun" ? view.tunActive : view.systemProxyActive;
  return runProxyAction(on ? { action: "stop", mode } : { action: "switch", mode });
}

feedbackActions.navigate = navigateTo;
feedbackActions.refreshRuntime = () => refreshRuntime(true);
feedbackActions.retry = (mode) => {
  if (pageState.runtime?.phase === "running") return switchNetworkMode(mode);
  return startProxy(mode === "manual" ? "previous" : mode);
};

// ---- routing mode ----

const ROUTING_TOASTS = { global: "已切换为全局代理", direct: "已切换为直连", rule: "已切换为规则模式" };

export async function setRoutingMode(mode) {
  const profile = pageState.activeProfile?.profile;
  if (!profile) {
    showToast("请先创建并激活订阅", "error");
    navigateTo("profiles");
    return;
  }
  const details = await runAction(ROUTING_TOASTS[mode], () => nativeApi.setProfileRoutingMode(profile.id, mode));
  if (!details) return;
  pageState.activeProfile = details;
  if (pageState.selectedProfile?.profile?.id === details.profile?.id) pageState.selectedProfile = details;
  renderView("overview");
  renderView("profiles");
  refreshHooks.renderOutboundControls?.();
  refreshBase();
}

// ---- stop finished ----

export function onProxyStopFinished(stopped) {
  if (lifecycleGate.paused || controlInProgress()) return;
  proxyControl.stopIssue = stopped === true ? "" : "代理停止或清理未完成，请查看日志并重试停止";
  raiseControlRevision();
  refreshHooks.dropRoutePending?.();
  renderControl();
  refreshRuntime().catch(() => {});
  refreshHooks.refreshDomainRoute?.(true);
  readSessionResume(true);
}

// ---- session resumption ----

export const resumeState = { record: null, readRevision: 0, loginItemStatus: null, reading: false, queued: false };

export function sessionResumeViewOf(record) {
  const phase = record?.phase ?? "idle";
  const busyNow = phase === "pending" || phase === "restoring" || phase === "waiting_network";
  let title;
  if (record?.unexpectedExit === true) title = phase === "paused" ? "意外退出后未恢复" : "正在恢复代理";
  else if (phase === "paused") title = "上次运行状态暂未恢复";
  else if (phase === "waiting_network") title = "等待网络恢复";
  else title = "正在恢复上次运行状态";
  return { phase, busy: busyNow, visible: busyNow || phase === "paused", title, message: record?.message || "尚未读取恢复状态。" };
}

const resumeView = () => sessionResumeViewOf(resumeState.record);

// The settings view's startup texts, filled by the settings view.
export const resumeHooks = { renderStartupTexts: () => {} };

function renderResumeNotice() {
  const notice = byId("session-resume-notice");
  if (!notice) return;
  holdRoomBeforeNotice();
  if (!notice.dataset.mounted) {
    notice.dataset.mounted = "true";
    notice.innerHTML = '<strong id="session-resume-title"></strong><p id="session-resume-message"></p>';
  }
  const view = resumeView();
  toggleHidden(notice, !view.visible);
  setText(byId("session-resume-title"), view.title);
  setText(byId("session-resume-message"), view.message);
}

function applyResumeRecord(record, wasBusy) {
  resumeState.record = record;
  renderResumeNotice();
  resumeHooks.renderStartupTexts();
  renderShell();
  if (wasBusy && !resumeView().busy) refreshBase();
}

export async function readSessionResume(forced = false) {
  if (resumeState.reading) {
    if (forced) resumeState.queued = true;
    return;
  }
  resumeState.reading = true;
  const revision = resumeState.readRevision;
  try {
    const readLoginItem = pageState.view === "settings" || resumeState.loginItemStatus === null || forced;
    const record = nativeApi.sessionResume();
    readConnectionFeedback();
    const loginItem = readLoginItem ? nativeApi.startupStatus().catch(() => null) : Promise.resolve(undefined);
    const [resumed, status] = await Promise.all([record, loginItem]);
    if (resumeState.readRevision !== revision) return;
    if (status !== undefined) resumeState.loginItemStatus = status;
    applyResumeRecord(resumed, resumeView().busy);
  } catch {
    if (resumeState.readRevision === revision) setText(byId("session-resume-status"), "恢复状态暂时无法读取，可点击刷新重试。");
  } finally {
    resumeState.reading = false;
    if (resumeState.queued) {
      resumeState.queued = false;
      readSessionResume(false);
    }
  }
}

function onSessionResumeStatus(payload) {
  resumeState.readRevision += 1;
  resumeState.record = payload;
  renderResumeNotice();
  resumeHooks.renderStartupTexts();
  renderShell();
  if (!resumeView().busy) refreshBase();
}

// ---- the header and sidebar ----

const STOPPED_PHASES = new Set(["uninitialized", "stopped", "crashed"]);

function controlsState() {
  const snapshot = proxyControl.snapshot;
  const view = proxyStatusView();
  const inProgress = controlInProgress();
  const resume = resumeView();
  const phase = pageState.runtime?.phase;
  const switchAllowed = snapshot ? snapshot.canSwitch === true : settingsAndProfileKnown();
  const tunSupported = snapshot ? snapshot.tunSupported : pageState.tunHelper?.supported;
  const modeBlocked = inProgress || resume.busy || !switchAllowed;
  const canStart = snapshot
    ? snapshot.canStart === true
    : STOPPED_PHASES.has(phase) && settingsAndProfileKnown() && !runtimeReadIssue.text;
  const canStop = snapshot
    ? snapshot.canStop === true
    : phase === "running" || resume.busy || resume.phase === "paused" || resumeState.loginItemStatus?.desiredRunning === true ||
      pageState.systemProxy?.active === true || Boolean(proxyControl.stopIssue);
  return {
    view,
    inProgress,
    systemProxyDisabled: modeBlocked,
    tunDisabled: modeBlocked || tunSupported === false,
    startDisabled: !canStart || inProgress || resume.busy,
    stopDisabled: !canStop || inProgress,
    refreshDisabled: inProgress || busy.baseRefreshing,
  };
}

function pressed(element, on) {
  if (!element) return;
  element.setAttribute("aria-pressed", String(on));
  element.classList.toggle("is-active", on);
}

const tunTooltip = () => proxyControl.snapshot?.tunHint || pageState.tunHelper?.message || "TUN 使用最小权限 Helper 接管系统流量";

export function renderProxyStatus() {
  const state = controlsState();
  const { view } = state;
  for (const id of ["application-runtime-state", "sidebar-status"]) {
    const element = byId(id);
    setText(element, view.label);
    setTranslatedAttribute(element, "title", view.message);
  }
  byId("application-status-dot")?.classList.toggle("is-running", view.active);
  byId("application-status-dot")?.classList.toggle("is-busy", state.inProgress);
  byId("sidebar-status-dot")?.classList.toggle("is-running", view.active);

  const systemProxy = byId("global-system-proxy");
  pressed(systemProxy, view.systemProxyActive);
  setDisabled(systemProxy, state.systemProxyDisabled);
  const tun = byId("global-tun");
  pressed(tun, view.tunActive);
  setDisabled(tun, state.tunDisabled);
  setTranslatedAttribute(tun, "title", tunTooltip());
  setDisabled(byId("global-start"), state.startDisabled);
  setDisabled(byId("global-stop"), state.stopDisabled);
  const refresh = byId("global-refresh");
  setDisabled(refresh, state.refreshDisabled);
  setText(refresh, busy.baseRefreshing ? REFRESHING_TEXT : REFRESH_TEXT);
  renderResumeNotice();
}

// ---- the overview ----

const OVERVIEW = `<article id="overview-subscription-guide" class="panel guide-panel is-hidden">
<h2>${t("先选用一个配置")}</h2>
<button type="button" id="overview-open-subscriptions" class="button button-primary">${t("前往订阅")}</button>
</article>
<div class="overview-grid">
<article class="panel overview-card" aria-labelledby="overview-runtime-heading">
<h2 id="overview-runtime-heading">${t("运行状态")}</h2>
<p class="connection-line"><span id="connection-dot" class="status-dot"></span><strong id="connection-state"></strong></p>
<p id="connection-message" class="muted"></p>
<dl class="facts">
<dt>${t("核心版本")}</dt><dd id="runtime-version" class="ltr-run"></dd>
<dt>${t("进程")}</dt><dd id="runtime-pid" class="ltr-run"></dd>
<dt>${t("运行配置")}</dt><dd id="runtime-config" class="ltr-run"></dd>
</dl>
</article>
<article class="panel overview-card" aria-labelledby="overview-takeover-heading">
<h2 id="overview-takeover-heading">${t("接管方式")}</h2>
<dl class="facts">
<dt>${t("网络模式")}</dt><dd id="overview-mode"></dd>
<dt>${t("本地端口")}</dt><dd id="overview-endpoint" class="ltr-run"></dd>
<dt>${t("系统代理")}</dt><dd id="overview-system-proxy"></dd>
<dt>${t("选用配置")}</dt><dd id="overview-profile"></dd>
</dl>
</article>
</div>
<article class="panel control-centre" aria-labelledby="control-centre-heading">
<h2 id="control-centre-heading">${t("网络控制中心")}</h2>
<p id="control-profile-caption"></p>
<span id="control-runtime-pill" class="pill"></span>
<div class="control-switches">
<label class="switch"><input type="checkbox" id="home-system-proxy" role="switch" disabled><span>${t("系统代理")}</span></label>
<label class="switch"><input type="checkbox" id="home-tun" role="switch" disabled><span>${t("TUN 模式")}</span></label>
</div>
<div id="home-routing-mode" class="segmented" role="group" ${attr("aria-label", "路由模式")}>
<button type="button" class="button" data-routing-mode="global" disabled>${t("全局")}</button>
<button type="button" class="button" data-routing-mode="rule" disabled>${t("规则")}</button>
<button type="button" class="button" data-routing-mode="direct" disabled>${t("直连")}</button>
</div>
<p id="control-hint" class="muted"></p>
</article>
<div class="metrics">
<div class="metric"><span>${t("配置")}</span><strong id="metric-profiles"></strong></div>
<div class="metric"><span>${t("节点")}</span><strong id="metric-nodes"></strong></div>
<div class="metric"><span>${t("规则")}</span><strong id="metric-rules"></strong></div>
<div class="metric"><span>${t("核心状态")}</span><strong id="metric-phase"></strong></div>
</div>`;

const ROUTING_LABELS = { global: "全局", direct: "直连", rule: "规则" };
const sum = (a, b) => (typeof a === "number" || typeof b === "number" ? (a ?? 0) + (b ?? 0) : null);

export function renderOverview() {
  if (pageState.view !== "overview" || !byId("connection-state")) return;
  const active = pageState.activeProfile;
  const profile = active?.profile ?? null;
  const name = profile?.displayName ?? "";
  const runtime = pageState.runtime;
  const settings = pageState.settings;
  const state = controlsState();
  const { view } = state;

  toggleHidden(byId("overview-subscription-guide"), !(pageState.appInfo && !profile));
  setText(byId("connection-state"), view.label);
  // The message is the application's own text, so it is translated like any other.
  setText(byId("connection-message"), view.message || runtime?.message || "等待运行时状态");
  byId("connection-dot")?.classList.toggle("is-running", view.active);
  setTextOr(byId("runtime-version"), runtime?.version || pageState.binary?.version, "未找到");
  byId("runtime-pid").textContent = runtime?.pid != null ? String(runtime.pid) : "—";
  byId("runtime-config").innerHTML = addressHtml(runtime?.configPath || "—");

  setText(byId("overview-mode"), networkModeLabel(settings?.networkMode));
  byId("overview-endpoint").innerHTML = addressHtml(settings?.mixedPort != null ? `127.0.0.1:${settings.mixedPort}` : "—");
  setText(byId("overview-system-proxy"), pageState.systemProxy?.active ? "已接管" : "未接管");
  setTextOr(byId("overview-profile"), name, "未选择");

  // One message with the profile's name as its variable: each language places and spaces it, and
  // the name itself is shown as stored, never translated.
  const caption = byId("control-profile-caption");
  if (profile) setLiveText(caption, () => formatMessage("control-profile-caption", { name }) ?? `${translateText("当前订阅：")}${name}`);
  else setText(caption, "当前订阅：未选择");
  const pill = byId("control-runtime-pill");
  setText(pill, view.label);
  pill.classList.toggle("is-running", view.active);

  const systemProxy = byId("home-system-proxy");
  systemProxy.checked = view.systemProxyActive;
  systemProxy.disabled = state.systemProxyDisabled;
  const tun = byId("home-tun");
  tun.checked = view.tunActive;
  tun.disabled = state.tunDisabled;
  setTranslatedAttribute(tun, "title", pageState.tunHelper?.message || "正在读取此平台的 TUN 支持情况");

  const routingMode = active?.routingMode ?? profile?.routingMode ?? "rule";
  const routingBlocked = !profile || pageState.manualOutbound?.mode !== "manual" || refreshHooks.legacySelectionPending?.() === true;
  for (const button of document.querySelectorAll("#home-routing-mode [data-routing-mode]")) {
    const current = button.dataset.routingMode === routingMode;
    button.classList.toggle("is-active", current);
    button.setAttribute("aria-pressed", String(current));
    button.disabled = routingBlocked;
  }
  const hint = byId("control-hint");
  const modeLabel = networkModeLabel(settings?.networkMode);
  const routingLabel = ROUTING_LABELS[routingMode] ?? "规则";
  if (profile) setLiveText(hint, () => [name, translateText(modeLabel), translateText(routingLabel)].join(" · "));
  else setText(hint, "先创建并激活一个订阅，再使用网络控制中心。");

  byId("metric-profiles").textContent = String(pageState.profiles.length);
  const summary = active?.summary ?? null;
  byId("metric-nodes").textContent = String(sum(summary?.nodeCount, summary?.proxyProviderCount) ?? "—");
  byId("metric-rules").textContent = String(sum(summary?.ruleCount, summary?.ruleProviderCount) ?? "—");
  setText(byId("metric-phase"), coreStateLabel(runtime?.phase));
}

function wireOverview() {
  byId("overview-open-subscriptions")?.addEventListener("click", () => navigateTo("subscriptions"));
  byId("home-system-proxy")?.addEventListener("change", (event) => {
    if (event.target.checked) switchNetworkMode("system_proxy");
    else stopProxy();
    renderOverview();
  });
  byId("home-tun")?.addEventListener("change", (event) => {
    if (event.target.checked) switchNetworkMode("tun");
    else stopProxy();
    renderOverview();
  });
  byId("home-routing-mode")?.addEventListener("click", (event) => {
    const button = event.target.closest?.("[data-routing-mode]");
    if (button && !button.disabled) setRoutingMode(button.dataset.routingMode);
  });
}

function wireHeader() {
  setTranslatedLines(byId("application-runtime-state"), "data-state-texts", STATUS_LABELS);
  setTranslatedLines(byId("global-refresh"), "data-state-texts", [REFRESH_TEXT, REFRESHING_TEXT]);
  byId("global-system-proxy")?.addEventListener("click", () => toggleNetworkMode("system_proxy"));
  byId("global-tun")?.addEventListener("click", () => toggleNetworkMode("tun"));
  const start = byId("global-start");
  setTranslatedAttribute(start, "title", "使用上次保存的网络模式与选用配置启动");
  setTranslatedAttribute(start, "aria-label", "按上次方案启动");
  start?.addEventListener("click", () => startProxy("previous"));
  byId("global-stop")?.addEventListener("click", () => stopProxy());
  byId("global-refresh")?.addEventListener("click", () => runProxyAction({ action: "refresh" }));
}

function setUp() {
  mountSection("overview", OVERVIEW);
  feedbackPanel.mount();
  revealHooks.firstReads.push(readConnectionFeedback());
  wireOverview();
  wireHeader();
}

// What the node views add to the overview: the current-nodes panel and its read on entry.
export const overviewHooks = { render: null, enter: null };

registerView("overview", {
  render: () => {
    renderOverview();
    overviewHooks.render?.();
  },
  enter: () => overviewHooks.enter?.(),
});
shellHooks.renderProxyStatus = renderProxyStatus;
shellHooks.renderTraffic = renderGlobalTraffic;
refreshHooks.readProxyControl = readControlSnapshot;
refreshHooks.readConnectionFeedback = readConnectionFeedback;
refreshHooks.readSessionResume = () => readSessionResume(false);
refreshHooks.afterRuntime = applyVerifiedFloor;
refreshHooks.afterBaseRepaint.push(() => readControlSnapshot());
refreshHooks.afterBaseTun.push(() => readSessionResume(false));
refreshHooks.threeSecondTick.push(() => {
  if (resumeView().busy) readSessionResume(false);
});
refreshHooks.onEvent["proxy-control-state"] = acceptControlSnapshot;
refreshHooks.onEvent["connection-feedback"] = (payload) => feedbackPanel.accept(payload);
refreshHooks.onEvent["proxy-stop-finished"] = onProxyStopFinished;
refreshHooks.onEvent["session-resume-status"] = onSessionResumeStatus;
startHooks.setUp.push(setUp);
startHooks.dispose.push(() => feedbackPanel.dispose());

