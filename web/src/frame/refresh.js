// How the page keeps its state current: the full refresh, the runtime refresh, the views' refresh
// buttons, the native events, the repeating timers and the document's visibility. No timer works
// while the document is hidden or the gate is not open, and no result is written once the state
// it was read for has moved on.

import { describeError, runAction, showErrorToast } from "./errors.js";
import { lifecycleGate } from "./gate.js";
import { listenEvent, nativeApi } from "./native_api.js";
import { renderShell, navigateTo } from "./shell.js";
import { busy, coreRuns, counters, pageState, proxyControl, stateContextKey, viewContextKey } from "./state.js";
import { taskRunner } from "./task_runner.js";
import { themeController } from "./theme.js";
import { showToast } from "./toast.js";
import { renderViews } from "./views.js";
import { setText, sourceText } from "../i18n/runtime.js";

// What the views' own code adds to the refreshes, the events and the timers; each is optional.
export const refreshHooks = {
  openProfileId: () => null,
  afterBaseLoad: null, // the update flow's automatic download
  mergeUsage: (entry) => entry, // merges a subscription entry's usage with the one shown
  clearNodeViews: null, // raises the proxies epoch and drops the cached node details
  closeStaleNodeDetails: null,
  // Lists, run in order: several views add their share.
  afterBaseRepaint: [], // cost settings, silent domain routing, proxy-control snapshot
  afterBaseTun: [], // session resumption, forced proxies refresh
  renderTun: null,
  onRuntimeFailure: null, // the domain-routing view drops its pending status
  // verified control rule, repaint of the views the runtime touches; given the snapshot held when
  // the refresh began and the run record and system-proxy status it read
  afterRuntime: null,
  readProxyControl: null,
  readConnectionFeedback: null,
  threeSecondTick: [], // the views' own work of the 3-second timer, in order
  policyTaskRunning: () => pageState.openAiTask?.running === true,
  pollPolicyTask: () => pollPolicyTask(),
  policyTaskStored: null, // given the task before and after a base refresh: the AI view tells an end it saw
  proxiesTick: null,
  nodeBeingChosen: () => false,
  readSessionResume: null,
  // What the proxy control asks of the domain-routing view and the node views; each is optional.
  dropRoutePending: null, // the domain-routing view drops its pending status
  refreshDomainRoute: null, // given true for a forced refresh
  renderOutboundControls: null,
  legacySelectionPending: () => false,
  renderUpdatePanel: null, // the update panel, on every settings render
  readUpdateStatus: null,
  reconsiderUpdateNotice: null,
  refreshConnections: null,
  interruptDiagnostics: null,
  onEvent: {}, // name → reaction, for the events the views own
};

export const runtimeReadIssue = { text: "" };

const actionRunning = () => busy.proxyActionBusy || busy.networkSwitchBusy || busy.settingsSaving || busy.outboundWriting;

let loadNumber = 0;

async function loadBase() {
  const load = ++loadNumber;
  const openProfileId = refreshHooks.openProfileId();
  const themeRevision = themeController.mutationRevision;
  const revision = counters.controlRevision;
  const busyAtStart = actionRunning();

  const keep = (current) => (promise) => promise.catch(() => current);
  const voided = () => load !== loadNumber || busyAtStart || counters.controlRevision !== revision || actionRunning();
  const reads = await Promise.all([
    nativeApi.appInfo(),
    nativeApi.settings(),
    nativeApi.binary(),
    nativeApi.runtime(),
    nativeApi.systemProxy(),
    nativeApi.profiles(),
    nativeApi.subscriptions(),
    nativeApi.activeProfile(),
    nativeApi.openAiPolicyTask(),
    nativeApi.globalTraffic(),
    keep(pageState.manualOutbound)(nativeApi.manualOutbound()),
    openProfileId ? nativeApi.profileDetails(openProfileId).catch(() => null) : Promise.resolve(null),
  ]).catch((error) => {
    // A read that fails while the state moves on (a profile being deleted, a core stopping) says
    // nothing about the state the next load reads.
    if (voided()) return null;
    throw error;
  });
  if (reads === null || voided()) return actionRunning() ? false : MOVED;
  const [appInfo, settings, binary, runtime, systemProxy, profiles, subscriptions, activeProfile, openAiTask,
    globalTraffic, manualOutbound, selectedProfile] = reads;

  if (!themeController.sync(settings?.theme, themeRevision) && settings) settings.theme = themeController.preference;
  const before = pageState.activeProfile?.profile;
  const after = activeProfile?.profile;
  const profileMoved = before?.id !== after?.id || before?.activeRevisionId !== after?.activeRevisionId;
  if (profileMoved || runtime?.phase !== "running") {
    refreshHooks.clearNodeViews?.();
    pageState.proxies = null;
    pageState.rules = null;
    pageState.connections = null;
    pageState.nodeDetails = null;
  }
  const shown = new Map((pageState.subscriptions ?? []).map((entry) => [entry.profile?.id, entry]));
  const entries = (subscriptions ?? []).map((entry) => refreshHooks.mergeUsage(entry, shown.get(entry.profile?.id)));
  const subscriptionProfiles = entries.map((entry) => entry.profile).filter(Boolean);
  const others = (profiles ?? []).filter((profile) => profile?.source?.type !== "remote_subscription");
  const taskBefore = pageState.openAiTask;
  Object.assign(pageState, {
    appInfo, settings, binary, runtime, systemProxy, activeProfile, openAiTask, globalTraffic, manualOutbound,
    subscriptions: entries,
    profiles: [...subscriptionProfiles, ...others],
  });
  runtimeReadIssue.text = "";
  const details = selectedProfile?.profile;
  const sameOpen = openProfileId && refreshHooks.openProfileId() === openProfileId;
  pageState.selectedProfile =
    sameOpen && details?.id === openProfileId && details?.activeRevisionId === profileById(openProfileId)?.activeRevisionId
      ? selectedProfile
      : null;

  refreshHooks.closeStaleNodeDetails?.();
  renderShell();
  renderViews();
  for (const hook of refreshHooks.afterBaseRepaint) hook();
  refreshHooks.policyTaskStored?.(taskBefore, openAiTask);

  readTunHelper();
  for (const hook of refreshHooks.afterBaseTun) hook();
  return true;
}

// One read of the policy task for the 1-second timer; each answer is kept, a failed read keeps the
// last snapshot.
async function pollPolicyTask() {
  try {
    pageState.openAiTask = await nativeApi.openAiPolicyTask();
  } catch {
    // The next tick asks again.
  }
}

const profileById = (id) => pageState.profiles.find((profile) => profile?.id === id) ?? null;

// The TUN helper status, read on its own after each full and runtime refresh. The answer is kept,
// and the TUN panel painted, only while the control revision is unchanged; a failed read leaves the
// last status as it was.
function readTunHelper() {
  const revision = counters.controlRevision;
  nativeApi
    .tunHelperStatus()
    .then((status) => {
      if (counters.controlRevision !== revision) return;
      pageState.tunHelper = status;
      refreshHooks.renderTun?.();
    })
    .catch(() => {});
}

// A load whose state moved on before it could be written, while no page action runs whose end
// refreshes again: the caller's refresh runs once more for the state as it now is.
const MOVED = "moved";
const MAX_BASE_LOADS = 5;

function loadBaseOnce() {
  const context = stateContextKey();
  return taskRunner.run("base", context, async () => {
    if (stateContextKey() !== context) return MOVED;
    busy.baseRefreshing = true;
    renderShell();
    try {
      const loaded = await runAction("", async () => ({ loaded: await loadBase() }));
      if (loaded?.loaded === true) refreshHooks.afterBaseLoad?.();
      return loaded?.loaded ?? false;
    } finally {
      busy.baseRefreshing = false;
      renderShell();
    }
  });
}

// Resolves true once a load for the current state was written, false when it failed or a page
// action took over (its own end refreshes again).
export async function refreshBase() {
  for (let attempt = 1; ; attempt += 1) {
    const outcome = await loadBaseOnce();
    if (outcome !== MOVED) return outcome === true;
    if (attempt === MAX_BASE_LOADS) return false;
  }
}

// Settles once the page's first full refresh has ended, whether it wrote its reads or not: work that
// compares the page's state before and after (a diagnostics run) starts from that state, not from the
// empty one before it.
let firstRefreshEnded = () => {};
export const firstRefresh = new Promise((resolve) => {
  firstRefreshEnded = resolve;
});

let readNumber = 0;

export function refreshRuntime(forced = false) {
  const context = `${stateContextKey()}/${forced}`;
  const run = taskRunner.run("runtime", context, async () => {
    if (`${stateContextKey()}/${forced}` !== context) return false;
    const busyAtStart = actionRunning();
    if (!forced && busyAtStart) return false;
    const revision = counters.controlRevision;
    const read = ++readNumber;
    const heldSnapshot = proxyControl.snapshot;
    const before = { phase: pageState.runtime?.phase, pid: pageState.runtime?.pid, active: pageState.systemProxy?.active };
    let runtime;
    let systemProxy;
    try {
      [runtime, systemProxy] = await Promise.all([nativeApi.runtime(), nativeApi.systemProxy()]);
    } catch (error) {
      if (counters.controlRevision === revision && read === readNumber) {
        runtimeReadIssue.text = describeError(error);
        refreshHooks.onRuntimeFailure?.();
        renderShell();
        renderViews();
      }
      throw error;
    }
    readTunHelper();
    if (counters.controlRevision !== revision || read !== readNumber || (!forced && actionRunning())) return false;
    pageState.runtime = runtime;
    pageState.systemProxy = systemProxy;
    runtimeReadIssue.text = "";
    refreshHooks.closeStaleNodeDetails?.();
    if (runtime?.phase !== "running") {
      pageState.networkSafety = null;
      pageState.proxies = null;
      pageState.nodeDetails = null;
      refreshHooks.clearNodeViews?.();
    }
    refreshHooks.afterRuntime?.({ heldSnapshot, runtime, systemProxy });
    renderShell();
    renderViews();
    const moved = before.phase !== runtime?.phase || before.pid !== runtime?.pid || before.active !== systemProxy?.active;
    // A snapshot read while a page action runs would be one the action is about to replace.
    if (moved && !busyAtStart) refreshHooks.readProxyControl?.();
    refreshHooks.readConnectionFeedback?.();
    return true;
  });
  return forced ? run : run.catch(() => false);
}

const BUSY_LABEL = "正在刷新…";

export async function refreshViewButton(key, selector, work) {
  const context = viewContextKey();
  const isCurrent = () => viewContextKey() === context;
  const button = selector ? document.querySelector(selector) : null;
  const label = button ? sourceText(button) : "";
  if (button) {
    button.disabled = true;
    setText(button, BUSY_LABEL);
    button.setAttribute("aria-busy", "true");
  }
  try {
    return await taskRunner.run(key, context, () => work(isCurrent));
  } catch (error) {
    if (isCurrent()) showErrorToast(error);
    return undefined;
  } finally {
    if (button) {
      button.disabled = false;
      setText(button, label);
      button.removeAttribute("aria-busy");
    }
  }
}

// ---- events ----

const NAVIGABLE = new Set(["overview", "routing"]);

function onUsage(payload) {
  const index = pageState.subscriptions.findIndex((entry) => entry.profile?.id === payload?.profileId);
  if (index < 0) return;
  const entry = pageState.subscriptions[index];
  const merged = refreshHooks.mergeUsage({ ...entry, status: payload.status }, entry);
  if (JSON.stringify(merged) === JSON.stringify(entry)) return;
  pageState.subscriptions[index] = merged;
  renderViews();
}

function onTraffic(payload) {
  pageState.globalTraffic = payload;
  renderShell();
}

function onSafety(payload) {
  pageState.networkSafety = payload;
  renderViews();
}

function onLifecycle(payload) {
  if (lifecycleGate.update(payload) && lifecycleGate.paused) {
    refreshHooks.interruptDiagnostics?.("会话正在结束或安装更新，本次诊断已中断。");
  }
}

const viewEvent = (name) => (payload) => refreshHooks.onEvent[name]?.(payload);

// The first nine, registered in this order before the first full refresh.
const EVENTS = [
  ["subscription-usage-updated", onUsage],
  ["global-traffic", onTraffic],
  ["session-resume-status", viewEvent("session-resume-status")],
  ["network-safety-report", onSafety],
  ["connection-feedback", viewEvent("connection-feedback")],
  ["proxy-control-state", viewEvent("proxy-control-state")],
  ["proxy-stop-finished", viewEvent("proxy-stop-finished")],
  ["tun-helper-changed", () => refreshRuntime().catch(() => {})],
  ["navigate-view", (payload) => NAVIGABLE.has(payload) && navigateTo(payload)],
];
const READ_AFTER = {
  "session-resume-status": "readSessionResume",
  "connection-feedback": "readConnectionFeedback",
  "proxy-control-state": "readProxyControl",
};

function register(name, reaction) {
  return listenEvent(name, (event) => reaction(event?.payload)).then(
    () => true,
    () => false,
  );
}

// ---- timers ----

const visible = () => document.visibilityState !== "hidden";
const working = () => visible() && !lifecycleGate.paused;

let proxiesTickRunning = false;

export function startTimers() {
  setInterval(() => {
    if (!working()) return;
    for (const hook of refreshHooks.threeSecondTick) hook();
    if (coreRuns()) refreshRuntime().catch(() => {});
  }, 3_000);
  setInterval(() => {
    if (working() && refreshHooks.policyTaskRunning()) refreshHooks.pollPolicyTask?.();
  }, 1_000);
  setInterval(async () => {
    const view = pageState.view;
    if (!working() || proxiesTickRunning || refreshHooks.nodeBeingChosen() || !refreshHooks.proxiesTick) return;
    if (!["overview", "proxies", "manual"].includes(view) || !coreRuns()) return;
    proxiesTickRunning = true;
    try {
      await refreshHooks.proxiesTick();
    } catch {
      // The next tick tries again.
    } finally {
      proxiesTickRunning = false;
    }
  }, 10_000);
}

// The timers, then the first nine listeners, the first full refresh, the update listener, the
// visibility listener and last the lifecycle listener with its read.
export async function startLiveState() {
  startTimers();
  for (const [name, reaction] of EVENTS) {
    register(name, reaction).then(() => refreshHooks[READ_AFTER[name]]?.());
  }
  refreshBase().finally(firstRefreshEnded);
  register("app-update-changed", () => refreshHooks.readUpdateStatus?.()).then(() => refreshHooks.readUpdateStatus?.());
  document.addEventListener("visibilitychange", () => {
    if (!visible()) return;
    refreshHooks.reconsiderUpdateNotice?.();
    refreshHooks.readUpdateStatus?.();
    refreshBase();
    if (pageState.view === "connections") refreshHooks.refreshConnections?.();
  });
  if (await register("app-lifecycle", onLifecycle)) {
    nativeApi.lifecycle().then(onLifecycle, () => {});
  }
}
